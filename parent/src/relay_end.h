// The relay's end: its exit once collected (or the kill's, for a relay that
// did not answer), whether it died, and the outcome read from the block as
// the relay left it.
#ifndef RELAY_PARENT_RELAY_END_H
#define RELAY_PARENT_RELAY_END_H

#include "common.h"
#include "platform.h"
#include "run_block.h"

#include <atomic>
#include <filesystem>
#include <optional>

namespace relay::detail {

class RelayEnd {
public:
    // The relay's exit is in.
    bool ended() const { return exit_.has_value(); }
    // Collects the relay's exit without waiting; whether it has ended.
    bool collect(RelayProcess& relay);
    // The relay died (kill -9, a crash), and so cannot end the command.
    bool died() const;
    // Kills a relay that does not answer; its exit is the kill's.
    void kill(RelayProcess& relay);

    // The outcome as the block, the relay's exit and the run's parts tell it:
    // `done` holds what the parts add (the stream's end, the relay's standard
    // error, the command's group ended). Kept for every later call.
    Outcome read(Outcome done, const RunBlock& block, const Options& options, const std::filesystem::path& relayPath);
    const std::optional<Outcome>& outcome() const { return outcome_; }
    // The outcome is in: for kill() on another thread.
    const std::atomic<bool>& finished() const { return finished_; }

private:
    std::optional<RelayExit> exit_;
    std::optional<Outcome> outcome_; // once finished
    std::atomic<bool> finished_{false};
    bool killed_ = false; // by the library, for not answering
};

} // namespace relay::detail

#endif
