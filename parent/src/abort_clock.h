// The abort's clock and bounds: the request written into the block and when
// it was first asked for (from any thread), the run's own deadline
// (Options::abortAfter), and the bound within which the relay must end once
// asked (answerWait, put off while it waits for us to read).
#ifndef RELAY_PARENT_ABORT_CLOCK_H
#define RELAY_PARENT_ABORT_CLOCK_H

#include "common.h"
#include "run_block.h"

#include <atomic>
#include <chrono>
#include <optional>

namespace relay::detail {

class AbortClock {
public:
    // Writes the abort request into the block, and notes the time of the
    // first. From any thread.
    void ask(RunBlock& block);
    // Sets the run's own deadline, `after` from now.
    void setDeadline(std::chrono::milliseconds after);
    // The run's own deadline, while it has not come.
    std::optional<Clock::time_point> deadline() const { return due_; }
    // Whether the deadline has come: it is taken then, to be acted on once.
    bool takeDeadline(Clock::time_point now);
    // When a relay that has not ended since the request no longer answers;
    // nothing before the request.
    std::optional<Clock::time_point> answerDue() const;
    // A relay held in a write to a channel that we did not read gets a
    // moment more from `now`.
    void postpone(Clock::time_point now);
    // A dropped run, once the abort has been asked for: how long it goes on
    // pumping at the most, a while past the relay's bound.
    Clock::time_point lastResort() const;

private:
    // When the abort was first asked for (the clock's ticks; 0: not yet),
    // from any thread; the run's own deadline (Options::abortAfter).
    std::atomic<Clock::rep> askedAt_{0};
    std::optional<Clock::time_point> due_;
    // A later bound for a relay that we kept waiting on a full channel (pump).
    std::optional<Clock::time_point> postponed_;
};

} // namespace relay::detail

#endif
