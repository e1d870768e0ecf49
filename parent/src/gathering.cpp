#include "gathering.h"

#include <algorithm>

namespace relay::detail {

namespace {

// While gathering, the channel is still read as bytes come, so that the
// command goes on at the pipe's pace; what is read is held, and handed on at
// the gathering's deadline, or at once when this much is held.
constexpr std::size_t gatherBound = std::size_t(1) << 20;
// A read that got a few bytes while gathering leaves the channel alone for a
// while, so that a trickle (a write per line, or per byte in the byte mode)
// does not wake the parent for each write: at most longestRest, and never
// longer than a pipe of channelRoom bytes would take to fill half at the pace
// the bytes have been coming, so the relay is not held up by it.
constexpr std::chrono::microseconds longestRest{1000};
constexpr std::size_t channelRoom = 65536; // a pipe's default size on Linux

} // namespace

void Gathering::take(RelayProcess& relay, std::chrono::microseconds gather)
{
    std::size_t got = 0;
    while (relay.isOpen(RelayProcess::Pipe::channel) && gathered_.size() < gatherBound) {
        const std::optional<std::string_view> bytes = relay.read(RelayProcess::Pipe::channel);
        if (!bytes) {
            relay.close(RelayProcess::Pipe::channel); // every writer has closed it
            break;
        }
        if (bytes->empty()) {
            break;
        }
        gathered_.append(*bytes);
        got += bytes->size();
        if (bytes->size() < relay.readSize()) {
            break;
        }
    }
    const auto now = Clock::now();
    if (got > 0) {
        if (!due_) {
            due_ = now + gather; // the first bytes of a burst
        }
        restUntil_.reset();
        if (got < channelRoom / 2) {
            const auto since = std::min<Clock::duration>(now - lastRead_, std::chrono::seconds(1));
            const Clock::duration rest =
                std::min<Clock::duration>(since * static_cast<Clock::rep>(channelRoom / 2) / static_cast<Clock::rep>(got),
                                          longestRest);
            restUntil_ = std::min(now + rest, *due_);
        }
        lastRead_ = now;
    }
    if (!gathered_.empty() && (gathered_.size() >= gatherBound || !relay.isOpen(RelayProcess::Pipe::channel))) {
        due_ = now;
    }
}

std::optional<std::string_view> Gathering::release()
{
    due_.reset();
    restUntil_.reset();
    if (gathered_.empty()) {
        return std::nullopt;
    }
    handing_.clear();
    handing_.swap(gathered_);
    return std::string_view(handing_);
}

void Gathering::channelClosed()
{
    restUntil_.reset();
    if (gathered_.empty()) {
        due_.reset();
    } else {
        due_ = Clock::now();
    }
}

std::optional<Clock::time_point> Gathering::nextWake() const
{
    if (due_ && restUntil_ && *restUntil_ < *due_ && Clock::now() < *restUntil_) {
        return restUntil_;
    }
    return due_; // a rest that is over is no wake
}

} // namespace relay::detail
