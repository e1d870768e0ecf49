#include "common.h"

namespace relay::detail {

std::string blockBytes(const Options& options)
{
    if (options.controlBlock) {
        return *options.controlBlock;
    }
    if (options.commandLine.find('\n') != std::string::npos) {
        throw Error("the command line holds a line feed, which would end it early");
    }
    if (options.commandLine.size() > maxCommandLine) {
        throw Error("the command line is " + std::to_string(options.commandLine.size()) +
                    " bytes long; the relay takes at most " + std::to_string(maxCommandLine));
    }
    std::string bytes;
    bytes += static_cast<char>(options.initialStatus);
    bytes += static_cast<char>(options.initialMarker);
    bytes += '\0'; // no abort request
    bytes += options.commandLine;
    bytes += '\n';
    return bytes;
}

void BlockView::fill(const std::string& bytes)
{
    for (std::size_t i = 0; i < size_ && i < bytes.size(); ++i) {
        bytes_[i] = static_cast<unsigned char>(bytes[i]);
    }
}

std::optional<std::uint8_t> BlockView::byte(std::size_t offset) const
{
    if (offset >= size_) {
        return std::nullopt;
    }
    return bytes_[offset];
}

void BlockView::store(std::size_t offset, std::uint8_t value)
{
    if (offset >= size_) {
        throw Error("the control block has no byte at offset " + std::to_string(offset));
    }
    bytes_[offset] = value;
}

void ZeroHoldback::deliver(const char* bytes, std::size_t count, const OutputHandler& onOutput)
{
    if (count == 0) {
        return;
    }
    if (held_) {
        held_ = false;
        onOutput(std::string_view("\0", 1));
    }
    if (bytes[count - 1] == '\0') {
        held_ = true;
        --count;
    }
    if (count > 0) {
        onOutput(std::string_view(bytes, count));
    }
}

} // namespace relay::detail

namespace relay {

Outcome Run::wait(const OutputHandler& onOutput)
{
    for (;;) {
        if (std::optional<Outcome> outcome = pump(onOutput, std::chrono::milliseconds(-1))) {
            return *outcome;
        }
    }
}

} // namespace relay
