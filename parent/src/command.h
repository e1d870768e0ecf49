// The command as the library reaches it past the relay: pinned as soon as
// the relay has stored its id (so that its process group is never mistaken
// for a later one of the same number), its group ended when the relay died
// or was killed, and Run::kill.
#ifndef RELAY_PARENT_COMMAND_H
#define RELAY_PARENT_COMMAND_H

#include "common.h"
#include "platform.h"
#include "run_block.h"

#include <atomic>
#include <chrono>
#include <optional>

namespace relay::detail {

class Command {
public:
    // The run has started the relay: the looks for the command begin, where
    // the block holds a record.
    void start(const RunBlock& block);

    // The relay still holds its child unreaped: it has not ended, and has
    // stored no ending (it reaps only after that).
    static bool heldByTheRelay(const RunBlock& block, const RelayProcess& relay);

    void pin(RelayProcess& relay, const RunBlock& block);
    // Pins the command once the relay has stored its id, if it is not yet.
    void pinOnceStored(RelayProcess& relay, const RunBlock& block);
    // Pins the command when it is time to look again.
    void lookIfDue(RelayProcess& relay, const RunBlock& block, Clock::time_point now);
    // When to look for the command again while it is not pinned.
    std::optional<Clock::time_point> nextLook() const;

    void endGroup(RelayProcess& relay, const RunBlock& block);
    // What the library ended of the command's group (Outcome::commandGroupEnded).
    bool groupEnded() const { return groupEnded_; }

    // Run::kill's work, for the caller's kill and a dropped run's; from any
    // thread. `finished`: the run's outcome is in. `signal`: what goes to the
    // group (POSIX; empty: SIGKILL), checked by the caller.
    // Returns whether the signal reached the group (Windows: the job was ended).
    static bool kill(RelayProcess& relay, const RunBlock& block, const std::atomic<bool>& finished,
                     std::optional<int> signal = std::nullopt);
    // Run::commandLeft's: kill's steps with signal 0, which sends nothing
    // (POSIX); Windows asks the job.
    static bool left(RelayProcess& relay, const RunBlock& block, const std::atomic<bool>& finished);

private:
    // While the command has not been pinned (platform.h, pinCommand), a wait
    // looks again this soon at first, then twice as late each time, up to the
    // longest: the command starts within milliseconds of the relay.
    static constexpr std::chrono::milliseconds firstLook{1};
    static constexpr std::chrono::milliseconds longestLook{64};
    // A relay that has stored no id this long after the start takes no record
    // (an older one): the looks stop, and a kill, or the relay's end, looks once.
    static constexpr std::chrono::milliseconds looksFor{5000};

    // When to look again while it is not pinned.
    Clock::time_point startedAt_ = Clock::now();
    std::optional<Clock::time_point> lookDue_;
    std::chrono::milliseconds lookStep_ = firstLook;
    bool settled_ = false; // pinned, or no longer possible
    bool groupEnded_ = false;
};

} // namespace relay::detail

#endif
