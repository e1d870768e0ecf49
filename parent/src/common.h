// What the parent side does the same on every platform.
#ifndef RELAY_PARENT_COMMON_H
#define RELAY_PARENT_COMMON_H

#include "relay/parent.h"

#include <cstddef>
#include <string>

namespace relay::detail {

// The block's bytes for these options: the parent's own, or the initial
// status and marker, no abort request, the command line and its line feed.
std::string blockBytes(const Options& options);

// Passes the channel's bytes on, holding back a zero byte that comes last of
// all: it may be the relay's closing one, and only more bytes can show that
// it was the child's.
class ZeroHoldback {
public:
    void deliver(const char* bytes, std::size_t count, const OutputHandler& onOutput);
    // Whether the stream, as far as it has come, ends with a zero byte held back.
    bool held() const { return held_; }

private:
    bool held_ = false;
};

} // namespace relay::detail

#endif
