#include "common.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace relay::detail {

namespace {
const char* g_packageRelay = nullptr;
} // namespace

void rememberPackageRelay(const char* path) noexcept
{
    g_packageRelay = path;
}

std::filesystem::path relayToRun(const Options& options)
{
    if (!options.relay.empty()) {
        return options.relay;
    }
    if (g_packageRelay == nullptr) {
        throw Error("no relay to run: Options::relay is empty and this program was not built against the relay "
                    "package (find_package(relay), target relay::parent), which names its relay");
    }
    std::error_code error;
    if (!std::filesystem::exists(g_packageRelay, error)) {
        throw Error(std::string("no relay to run: Options::relay is empty and the package's relay ") + g_packageRelay +
                    " is not there (was the package moved or removed?)");
    }
    return g_packageRelay;
}

void checkWorkingDirectory(const Options& options)
{
    if (!options.workingDirectory) {
        return;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(*options.workingDirectory, error)) {
        throw Error("the working directory " + options.workingDirectory->string() +
                    (std::filesystem::exists(*options.workingDirectory, error) ? " is not a directory"
                                                                               : " does not exist"));
    }
}

std::string firstWord(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
        if (line[i] == '\\') {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                    ++i;
                }
            } else {
                word.append(backslashes, '\\');
            }
        } else if (line[i] == '"') {
            ++i;
            if (quoted && i < line.size() && line[i] == '"') {
                word += '"';
                ++i;
            }
            quoted = !quoted;
        } else {
            word += line[i++];
        }
    }
    return word;
}

std::string commandText(const Options& options)
{
    if (!options.controlBlock) {
        return options.commandLine;
    }
    const std::string& block = *options.controlBlock;
    if (block.size() <= commandOffset) {
        return "";
    }
    const std::size_t end = block.find('\n', commandOffset);
    return block.substr(commandOffset, end == std::string::npos ? std::string::npos : end - commandOffset);
}

void abandon(Run& run) noexcept
{
    // The relay's wait is 10 x 200 ms after it has seen the request, which
    // its watch does within about 50 ms; the margin covers a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    try {
        run.requestAbort();
        const OutputHandler drop = [](std::string_view) {};
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (run.pump(drop, left)) {
                return;
            }
        }
    } catch (...) {
        // A destructor reports nothing; the relay is killed below.
    }
}

std::optional<std::string> environmentValue(const Options& options, const std::string& name)
{
    if (!options.environment) {
        const char* value = std::getenv(name.c_str());
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    }
    for (const std::string& entry : *options.environment) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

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
