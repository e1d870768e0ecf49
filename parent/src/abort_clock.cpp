#include "abort_clock.h"

#include <algorithm>

namespace relay::detail {

namespace {

// A relay found held in a write to the channel when its bound runs out gets
// this much more from each piece that is taken. There is no longest: a relay
// that is stopped cannot fill the channel again, and one that runs ends its
// abort within its own waits; only a parent that did not read held it.
constexpr std::chrono::milliseconds answerStep{500};

} // namespace

void AbortClock::ask(RunBlock& block)
{
    block.store(RELAY_ABORT_OFFSET, static_cast<std::uint8_t>(abortRequest));
    Clock::rep none = 0;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    askedAt_.compare_exchange_strong(none, now == 0 ? 1 : now);
}

void AbortClock::setDeadline(std::chrono::milliseconds after)
{
    // A deadline beyond what the clock can hold is none (it would
    // wrap round to one already passed).
    const Clock::time_point now = Clock::now();
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (after < most) {
        due_ = now + after;
    }
}

bool AbortClock::takeDeadline(Clock::time_point now)
{
    if (due_ && now >= *due_) {
        due_.reset();
        return true;
    }
    return false;
}

std::optional<Clock::time_point> AbortClock::answerDue() const
{
    const Clock::rep asked = askedAt_.load();
    if (asked == 0) {
        return std::nullopt;
    }
    const Clock::time_point due = Clock::time_point(Clock::duration(asked)) + answerWait;
    return postponed_ && *postponed_ > due ? *postponed_ : due;
}

void AbortClock::postpone(Clock::time_point now)
{
    postponed_ = now + answerStep;
}

Clock::time_point AbortClock::lastResort() const
{
    // A run dropped long after its abort was asked for still gets its
    // time from now: the relay may only be waiting for us to read.
    return std::max(*answerDue(), Clock::now() + answerWait) + std::chrono::seconds(1);
}

} // namespace relay::detail
