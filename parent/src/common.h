// What the parent side does the same on every platform.
#ifndef RELAY_PARENT_COMMON_H
#define RELAY_PARENT_COMMON_H

#include "relay/parent.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace relay::detail {

// The block's bytes for these options: the parent's own, or the initial
// status and marker, no abort request, the command line and its line feed.
std::string blockBytes(const Options& options);

// The parent's view of the mapped block: single-byte loads and stores, as
// the relay makes them, and never beyond the block's end.
class BlockView {
public:
    BlockView() = default;
    BlockView(void* address, std::size_t size) : bytes_(static_cast<volatile unsigned char*>(address)), size_(size) {}

    void* address() const { return const_cast<unsigned char*>(bytes_); }
    std::size_t size() const { return size_; }
    void fill(const std::string& bytes);
    std::optional<std::uint8_t> byte(std::size_t offset) const;
    void store(std::size_t offset, std::uint8_t value);

private:
    volatile unsigned char* bytes_ = nullptr;
    std::size_t size_ = 0;
};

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
