// The gathering (Options::gather): after the first byte of a burst the
// channel's bytes are read as they come and held until the gathering's
// deadline, so that the parent is woken once per piece, not per byte; a
// read of a few bytes lets the channel rest for a while.
#ifndef RELAY_PARENT_GATHERING_H
#define RELAY_PARENT_GATHERING_H

#include "common.h"
#include "platform.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace relay::detail {

class Gathering {
public:
    // Reads what the channel holds now into the held bytes (up to the
    // bound), starts the gathering with the first of them (due `gather`
    // later), and rests after a read of a few. Held bytes whose time has come
    // (the bound reached, the channel ended) are due at once.
    void take(RelayProcess& relay, std::chrono::microseconds gather);
    // Ends the gathering and hands over the held bytes, valid until the next
    // call; nothing where none were held.
    std::optional<std::string_view> release();
    // The channel was closed (Run::closeOutput): what was read and held still
    // goes, with the next pump.
    void channelClosed();

    // The gathering's deadline has come.
    bool isDue(Clock::time_point now) const { return due_ && now >= *due_; }
    // Resting after a small read: the channel is not watched meanwhile.
    bool resting(Clock::time_point now) const { return due_ && restUntil_ && now < *restUntil_; }
    // When the gathering has something to do: its deadline, or the end of
    // its rest, whichever is first.
    std::optional<Clock::time_point> nextWake() const;

private:
    // When the bytes that have come are due, and those bytes; a spare
    // buffer, to hand them on from without copying.
    std::optional<Clock::time_point> due_;
    std::string gathered_;
    std::string handing_;
    // After a read of a few bytes: the channel is not looked at before then.
    // And when the channel was last read, for the pace the bytes come at.
    std::optional<Clock::time_point> restUntil_;
    Clock::time_point lastRead_ = Clock::now();
};

} // namespace relay::detail

#endif
