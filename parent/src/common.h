// What the parent side does the same on every platform.
#ifndef RELAY_PARENT_COMMON_H
#define RELAY_PARENT_COMMON_H

#include "relay/parent.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <optional>
#include <string>

namespace relay::detail {

// The relay to start: the one the options name, or else the package's.
std::filesystem::path relayToRun(const Options& options);

// Throws Error for a working directory that is not there.
void checkWorkingDirectory(const Options& options);

// The first word of a command line, as the relay's splitting gives it.
std::string firstWord(std::string_view commandLine);

// The command text as the block holds it, up to its line feed.
std::string commandText(const Options& options);

// What the destructor of a run still going does: ask for the abort, wait for
// the relay's outcome within the relay's own bound and a margin, dropping the
// output; the relay is killed only if it is still there after that.
void abandon(Run& run) noexcept;

// Which program a failed launch named and, where this side can tell, why.
// Platform-specific: the program is looked for as the relay looks for it.
std::string launchProblem(const Options& options);

// The value of NAME in the relay's environment: the options' own, or ours.
std::optional<std::string> environmentValue(const Options& options, const std::string& name);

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
