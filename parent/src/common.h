// What the parent side does the same on every platform, below the run's
// lifecycle (run.cpp): the options read, the block's bytes and its view.
#ifndef RELAY_PARENT_COMMON_H
#define RELAY_PARENT_COMMON_H

#include "relay/parent.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::detail {

// The clock of a run's deadlines.
using Clock = std::chrono::steady_clock;

// How long the relay has to end once the abort has been asked for: its own
// waits before the interrupt (Windows: for the command to attach to the
// console; a POSIX child takes a signal from the moment it exists) and after
// it, the watch's delay in seeing the request, and a margin for a loaded
// machine. A relay still there then does not answer (stopped, held by a
// tracer): the library kills it, and the command's group with it.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds answerWait = attachWait + abortWait + std::chrono::milliseconds(2000);
#else
inline constexpr std::chrono::milliseconds answerWait = abortWait + std::chrono::milliseconds(1000);
#endif

// The relay to start, as an absolute path: the one the options name, or else
// the package's. Absolute, so that a working directory of its own does not
// change which relay is found.
std::filesystem::path relayToRun(const Options& options);

// A path as a message shows it: UTF-8, whatever its characters.
std::string pathText(const std::filesystem::path& path);

// Throws Error for options that name nothing usable: an abort signal that
// is no signal, a negative abortAfter, a channel number of the relay's own
// standard streams.
void checkOptions(const Options& options);

// Throws Error for a working directory that is not there, is no directory,
// or cannot be entered.
void checkWorkingDirectory(const Options& options);

// The relay's arguments after its path: the mapping's name and the
// channel's number, or what Options::arguments makes of them.
std::vector<std::string> relayArguments(const Options& options, const std::string& mapping, const std::string& channel);

// The first word of a command line, as the relay's splitting gives it.
std::string firstWord(std::string_view commandLine);

// The command text as the block holds it, up to its line feed.
std::string commandText(const Options& options);

// Which program a failed launch named and, where this side can tell, why:
// the program is looked for where the relay looks for it, with the run's
// PATH, from the run's working directory. `systemError` is the relay's
// record of why the start failed (errno, GetLastError; 0 where not known),
// whose text is added where the look cannot tell it.
std::string launchProblem(const Options& options, const std::filesystem::path& relayPath, std::uint32_t systemError);

// The value of NAME in the relay's environment: the options' own, or ours.
std::optional<std::string> environmentValue(const Options& options, const std::string& name);

// The block's bytes for these options: the parent's own, or the initial
// status and marker, no abort request, the command line and its line feed,
// and the extension record with the flags the options ask for. `parent` is
// the record's parent field (0 without RELAY_FLAG_PARENT_GONE_ABORTS).
std::string blockBytes(const Options& options, std::uint64_t parent);

// The command line's length as the relay's limit counts it (maxCommandLine):
// bytes on POSIX; on Windows the characters that CreateProcessW takes, the
// UTF-16 length of the UTF-8 text. And the unit, for a message.
std::size_t commandLineLength(std::string_view text);
extern const char* const commandLineUnit;

// The record's flags for these options.
std::uint32_t recordFlags(const Options& options);

// Where the block's extension record starts, as the relay finds it: after the
// command text's line feed, aligned, with its tag, length and checksum
// holding; nothing where the block holds none.
std::optional<std::size_t> findRecord(const std::string& bytes);

// The most bytes a block of blockBytes's making holds: the three bytes, the
// longest command text (in bytes, as POSIX counts it) and its line feed, the
// padding, and the longest record a version of it may have.
inline constexpr std::size_t largestLibraryBlock =
    commandOffset + maxCommandLine + 1 + RELAY_RECORD_ALIGNMENT + 0xFFFF;

// Whether `bytes` are a block as blockBytes lays it out (its status, marker
// and the record's slots as a run may have left them): a command text with
// no zero byte, ended by its line feed; zero padding; the record's tag,
// version and length where they belong; and not a byte after the record.
bool isLibraryBlock(const std::string& bytes);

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
    // A little-endian u32 of the record, stored byte by byte.
    void storeWord(std::size_t offset, std::uint32_t value);
    // A little-endian u32 of the record, one load where it is aligned (as
    // the relay's slots are), else byte by byte; 0 beyond the block.
    std::uint32_t word(std::size_t offset) const;

private:
    volatile unsigned char* bytes_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace relay::detail

#endif
