#include "common.h"

#include "platform.h"

#include <climits>
#include <cstdlib>
#include <system_error>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the record's slots are little-endian words, loaded as the machine's own"
#endif

namespace relay::detail {

namespace {
// The relay's standard error, the last of its standard streams.
constexpr int lastStandardStream = 2;
// The package's relay, as a canonical absolute path made when it was
// remembered (as the program starts), never against a later working
// directory. Kept in a function's static, so that a remembering from another
// file's static initialiser finds it made.
std::string& packageRelayPath()
{
    static std::string path;
    return path;
}
} // namespace

// weakly_canonical can still give a relative path when not even the first part of it exists, so
// absolute() is the second try. If that fails too, the path is kept as given, and relayToRun then
// refuses it as relative with a message that shows it. A later call replaces the earlier path.
void rememberPackageRelay(const char* path) noexcept
{
    try {
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
        if (error || resolved.is_relative()) {
            resolved = std::filesystem::absolute(path, error);
        }
        // The second try overwrites `error`, so here it tells how the last attempt went, not the
        // first.
        packageRelayPath() = error ? std::string(path) : resolved.string();
    } catch (...) {
        // Out of memory as the program starts: relayToRun says there is no relay.
    }
}

std::string pathText(const std::filesystem::path& path)
{
    // This relies on C++17, where u8string() returns a std::string; from C++20 on it returns
    // std::u8string, which does not convert.
    return path.u8string();
}

std::filesystem::path relayToRun(const Options& options)
{
    // A relay named in the options wins, and whether it exists is not checked here. Only the
    // package's relay is looked for on disk, because its absence deserves a message about the
    // package.
    std::filesystem::path relay = options.relay;
    if (relay.empty()) {
        const std::string& package = packageRelayPath();
        if (package.empty()) {
            throw Error("no relay to run: Options::relay is empty and this program was not built against the relay "
                        "package (find_package(relay), target relay::parent), which names its relay");
        }
        if (std::filesystem::path(package).is_relative()) {
            // Never against today's working directory: it may be another's.
            throw Error("no relay to run: the package's relay " + package +
                        " could not be made absolute as this program started");
        }
        std::error_code error;
        // With an error code, exists() returns false instead of throwing, so a path that cannot be
        // examined ends in the same Error as a missing one.
        if (!std::filesystem::exists(package, error)) {
            throw Error("no relay to run: Options::relay is empty and the package's relay " + package +
                        " is not there (was the package moved or removed?)");
        }
        return package;
    }
    std::error_code error;
    // The path is joined to the working directory of this moment, so a relative relay depends on
    // when this is called.
    std::filesystem::path absolute = std::filesystem::absolute(relay, error);
    if (error) {
        // A relative path needs our working directory, which may be gone.
        throw Error("the relay's path " + pathText(relay) +
                    " is relative, and this program's working directory cannot be told (std::filesystem::absolute): " +
                    error.message());
    }
    return absolute;
}

void checkOptions(const Options& options)
{
    if (!isAbortSignal(options.abortSignal)) {
        throw Error("Options::abortSignal " + std::to_string(options.abortSignal) +
                    " is no signal of this system (0 is SIGINT)");
    }
    if (options.abortAfter && options.abortAfter->count() < 0) {
        throw Error("Options::abortAfter is negative: leave it empty for no deadline");
    }
#ifndef _WIN32
    // 0, 1 and 2 are the relay's own standard streams, which the library sets
    // up itself (a channel of 0 reads as no channel at all to the relay).
    if (options.channelNumber != -1 && (options.channelNumber <= lastStandardStream || options.channelNumber == INT_MAX)) {
        throw Error("Options::channelNumber " + std::to_string(options.channelNumber) +
                    " names no usable channel: -1 (the library's choice) or a descriptor number from 3 on");
    }
#endif
}

void checkWorkingDirectory(const Options& options)
{
    if (!options.workingDirectory) {
        return;
    }
    const std::filesystem::path& directory = *options.workingDirectory;
    std::error_code error;
    // The tests go from the plainest cause to the least plain, so that the message names the first
    // thing wrong: an empty path, then no directory, then one that is there but cannot be entered.
    if (directory.empty()) {
        throw Error("the working directory is empty: name a directory, or leave Options::workingDirectory unset");
    }
    if (!std::filesystem::is_directory(directory, error)) {
        throw Error("the working directory " + pathText(directory) +
                    (std::filesystem::exists(directory, error) ? " is not a directory" : " does not exist"));
    }
    const std::string problem = enterProblem(directory);
    if (!problem.empty()) {
        throw Error("the working directory " + pathText(directory) + " cannot be entered: " + problem);
    }
}

std::vector<std::string> relayArguments(const Options& options, const std::string& mapping, const std::string& channel)
{
    // The function's result is taken as it is: neither the mapping nor the channel is added to it,
    // so it has to place both itself where the relay needs them.
    if (options.arguments) {
        return options.arguments(mapping, channel);
    }
    return {mapping, channel};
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
            // Backslashes are special only in front of a quote. Two of them give one backslash and
            // leave the quote to the next pass, where it opens or closes; three give one backslash
            // and a literal quote, which is consumed here.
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
            // A doubled quote inside quotes adds one literal quote and also ends the quoted part,
            // since the toggle below still runs. So "a""b c" gives a"b, and the space after b ends
            // the word.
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
    // A block given by the parent may be too short to hold a command. Returning here also keeps
    // substr below from starting beyond the end, which would throw.
    if (block.size() <= commandOffset) {
        return "";
    }
    const std::size_t end = block.find('\n', commandOffset);
    return block.substr(commandOffset, end == std::string::npos ? std::string::npos : end - commandOffset);
}

namespace {

// Where the program the command line names was looked for, and what was found.
// `guessedWhy` follows "it exists, yet could not be started" where nothing
// better is known.
std::string lookedFor(const Options& options, const std::filesystem::path& relayPath, const char* guessedWhy)
{
    const std::string program = firstWord(commandText(options));
    if (program.empty()) {
        return "the command line names no program";
    }
    // Relative names are the relay's, which starts in the run's directory.
    auto fromRunDirectory = [&options](const std::filesystem::path& file) {
        return options.workingDirectory && file.is_relative() ? *options.workingDirectory / file : file;
    };
    // A script whose "#!" interpreter is not there fails as a missing file
    // would; named as bash names it ("^M" for a line's carriage return).
    const auto badInterpreter = [&](const std::filesystem::path& script) {
        std::string interpreter = scriptInterpreter(script);
        const std::string problem = interpreter.empty() ? "" : fileProblem(fromRunDirectory(interpreter));
        if (problem.empty()) {
            return std::string();
        }
        if (!interpreter.empty() && interpreter.back() == '\r') {
            interpreter.replace(interpreter.size() - 1, 1, "^M");
        }
        return interpreter + ": bad interpreter: " + problem;
    };
    const bool hasDirectory = namesDirectory(program);
    const std::vector<std::filesystem::path> candidates =
        programCandidates(program, hasDirectory, environmentValue(options, "PATH"), relayPath);
    std::string lastProblem;
    for (const std::filesystem::path& candidate : candidates) {
        const std::string problem = fileProblem(fromRunDirectory(candidate));
        if (problem.empty()) {
            if (const std::string interpreter = badInterpreter(fromRunDirectory(candidate)); !interpreter.empty()) {
                std::string found = program + ": ";
                if (!hasDirectory) {
                    found.append("found as ").append(pathText(candidate)).append(": ");
                }
                return found.append(interpreter);
            }
        }
        if (hasDirectory) {
            if (problem.empty()) {
                return program + ": it exists, yet could not be started" + guessedWhy;
            }
            if (problem != "no such file" || lastProblem.empty()) {
                lastProblem = problem;
            }
            continue;
        }
        if (problem.empty()) {
            return program + ": found as " + pathText(candidate) + ", yet it could not be started";
        }
        if (problem != "no such file" && lastProblem.empty()) {
            lastProblem = pathText(candidate) + ": " + problem;
        }
    }
    if (hasDirectory) {
        return program + ": " + (lastProblem.empty() ? "no such file" : lastProblem);
    }
    return program + ": " + (lastProblem.empty() ? "not found on PATH" : "found on PATH, but " + lastProblem);
}

} // namespace

std::string launchProblem(const Options& options, const std::filesystem::path& relayPath, std::uint32_t systemError)
{
    // A "not found" error from the relay adds nothing to the look made here, so it counts as
    // untold, and the guess about the program's format is offered instead. The guess and the
    // system's text therefore never appear together.
    const bool told = systemError != 0 && !isNotFoundError(systemError);
    std::string problem = lookedFor(options, relayPath, told ? "" : " (not a program of this system?)");
    // The relay's own word on why the start failed, where it gave one: the
    // look above tells where the program was found, not why it would not run
    // (a limit of processes reached, a format the system cannot run).
    if (told) {
        problem += ": " + systemErrorText(systemError);
    }
    return problem;
}

std::optional<std::string> environmentValue(const Options& options, const std::string& name)
{
    if (!options.environment) {
        return ownEnvironmentValue(name);
    }
    for (const std::string& entry : *options.environment) {
        // The size test comes first so that entry[name.size()] exists, and the test for '=' keeps
        // PATH from matching PATHEXT=... as a prefix. The first match wins, case counts, and NAME=
        // gives an empty value rather than none.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

namespace {

// Overwrites bytes that must already be there; it does not grow the string. The value 0x0102 with
// a size of 2 is stored as 02 01, whatever the byte order of the machine.
void putLittleEndian(std::string& bytes, std::size_t offset, std::uint64_t value, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    }
}

std::uint32_t readLittleEndian(const std::string& bytes, std::size_t offset, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // The step through unsigned char keeps a byte such as 0x80 from being sign-extended to
        // 0xFFFFFF80, which would spoil the bytes above it. A size over 4 does not fit the result.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

// The record's checksum: the command text through its line feed, then the
// record's `length` bytes with the checksum's own field as zero.
std::uint32_t recordChecksum(const std::string& bytes, std::size_t lineFeed, std::size_t record, std::size_t length)
{
    // A copy is used so that zeroing the checksum's field leaves the caller's bytes alone. Writer
    // and reader both zero it, so the sum does not depend on what the field holds.
    std::string covered = bytes.substr(record, length);
    putLittleEndian(covered, RELAY_RECORD_CHECKSUM_OFFSET, 0, 4);
    const auto* text = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* own = reinterpret_cast<const unsigned char*>(covered.data());
    // The first sum is the starting value of the second, so both stretches count as one. The bytes
    // before commandOffset and the padding between line feed and record are not covered.
    const unsigned long crc = RelayChecksum(0, text + commandOffset, static_cast<unsigned long>(lineFeed + 1 - commandOffset));
    return static_cast<std::uint32_t>(RelayChecksum(crc, own, static_cast<unsigned long>(covered.size())));
}

// Rounds the position after the line feed up to a multiple of the alignment. If that were 8, a
// line feed at 12 would give 16, and one at 15 also 16, with no padding. blockBytes and findRecord
// must share this rule.
std::size_t recordStart(std::size_t lineFeed)
{
    return (lineFeed + 1 + RELAY_RECORD_ALIGNMENT - 1) / RELAY_RECORD_ALIGNMENT * RELAY_RECORD_ALIGNMENT;
}

} // namespace

#ifdef _WIN32
const char* const commandLineUnit = " characters (UTF-16, as CreateProcessW counts them)";
#else
const char* const commandLineUnit = " bytes";
#endif

std::size_t commandLineLength(std::string_view text)
{
#ifdef _WIN32
    // CreateProcessW counts UTF-16 units: one per character, two for one
    // beyond U+FFFF (a four-byte UTF-8 sequence); continuation bytes add none.
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only lead bytes count. The text a, é, U+1F600 takes 1 + 2 + 4 = 7 bytes and gives 1 + 1
        // + 2 = 4 units.
        if ((byte & 0xC0u) != 0x80u) {
            units += byte >= 0xF0u ? 2 : 1;
        }
    }
    return units;
#else
    return text.size();
#endif
}

std::uint32_t recordFlags(const Options& options)
{
    // The relay removes the block's name once it holds the block: a parent
    // killed before it has seen the relay attach leaves nothing behind.
    std::uint32_t flags = RELAY_FLAG_UTF8_COMMAND | RELAY_FLAG_REMOVE_NAME;
    if (options.abortWhenParentGone) {
        flags |= RELAY_FLAG_PARENT_GONE_ABORTS;
    }
    if (options.passOnDuringAbort) {
        flags |= RELAY_FLAG_PASS_ON_DURING_ABORT;
    }
    if (options.readAvailable) {
        flags |= RELAY_FLAG_READ_AVAILABLE;
    }
    return flags;
}

std::optional<std::size_t> findRecord(const std::string& bytes)
{
    if (bytes.size() <= commandOffset) {
        return std::nullopt;
    }
    const std::size_t lineFeed = bytes.find(static_cast<char>(RELAY_COMMAND_TERMINATOR), commandOffset);
    if (lineFeed == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t record = recordStart(lineFeed);
    // The first test guards the subtraction in the second, which would wrap around for a record
    // start beyond the end.
    if (record > bytes.size() || bytes.size() - record < RELAY_RECORD_SIZE ||
        bytes.compare(record, RELAY_RECORD_TAG_SIZE, RELAY_RECORD_TAG, RELAY_RECORD_TAG_SIZE) != 0) {
        return std::nullopt;
    }
    const std::size_t length = readLittleEndian(bytes, record + RELAY_RECORD_LENGTH_OFFSET, 2);
    // The length is bounded before the checksum is computed over it, so the order of these tests
    // matters. A newer version with a longer record is accepted, as long as its sum holds over the
    // length it states.
    if (readLittleEndian(bytes, record + RELAY_RECORD_VERSION_OFFSET, 2) < RELAY_RECORD_VERSION ||
        length < RELAY_RECORD_SIZE || length > bytes.size() - record ||
        readLittleEndian(bytes, record + RELAY_RECORD_CHECKSUM_OFFSET, 4) !=
            recordChecksum(bytes, lineFeed, record, length)) {
        return std::nullopt;
    }
    return record;
}

std::string blockBytes(const Options& options, std::uint64_t parent)
{
    // The parent's own block is passed on untouched: the checks below, the other options and
    // `parent` have no effect on it.
    if (options.controlBlock) {
        return *options.controlBlock;
    }
    if (options.commandLine.find('\n') != std::string::npos) {
        throw Error("the command line holds a line feed, which would end it early");
    }
    if (options.commandLine.find('\0') != std::string::npos) {
        throw Error("the command line holds a zero byte, which would end it early");
    }
    // The record lets the relay take a text this long; the block grows with it.
    const std::size_t length = commandLineLength(options.commandLine);
    if (length > maxCommandLine) {
        throw Error("the command line is " + std::to_string(length) + commandLineUnit +
                    " long; the relay takes at most " + std::to_string(maxCommandLine) +
                    " (relay::maxCommandLine)");
    }
    // The text must begin at commandOffset, where commandText and findRecord look for it, so the
    // bytes put before it have to fill exactly that space.
    std::string bytes;
    bytes += static_cast<char>(options.initialStatus);
    bytes += static_cast<char>(options.initialMarker);
    bytes += '\0'; // no abort request
    bytes += options.commandLine;
    bytes += '\n';
    const std::size_t lineFeed = bytes.size() - 1;
    const std::size_t record = recordStart(lineFeed);
    bytes.resize(record + RELAY_RECORD_SIZE, '\0'); // the padding and the slots are zero
    bytes.replace(record, RELAY_RECORD_TAG_SIZE, RELAY_RECORD_TAG, RELAY_RECORD_TAG_SIZE);
    putLittleEndian(bytes, record + RELAY_RECORD_VERSION_OFFSET, RELAY_RECORD_VERSION, 2);
    putLittleEndian(bytes, record + RELAY_RECORD_LENGTH_OFFSET, RELAY_RECORD_SIZE, 2);
    putLittleEndian(bytes, record + RELAY_RECORD_FLAGS_OFFSET, recordFlags(options), 4);
    putLittleEndian(bytes, record + RELAY_RECORD_PARENT_OFFSET, parent, 8);
    putLittleEndian(bytes, record + RELAY_RECORD_ABORT_SIGNAL_OFFSET, static_cast<std::uint32_t>(options.abortSignal), 4);
    // The checksum comes last because it covers the other fields; a field changed after this would
    // make findRecord reject the record.
    putLittleEndian(bytes, record + RELAY_RECORD_CHECKSUM_OFFSET,
                    recordChecksum(bytes, lineFeed, record, RELAY_RECORD_SIZE), 4);
    return bytes;
}

bool isLibraryBlock(const std::string& bytes)
{
    const std::string_view all(bytes);
    if (all.size() <= commandOffset || all.size() > largestLibraryBlock ||
        (all[RELAY_ABORT_OFFSET] != '\0' && all[RELAY_ABORT_OFFSET] != static_cast<char>(RELAY_ABORT_REQUEST))) {
        return false;
    }
    const std::size_t lineFeed = all.find(static_cast<char>(RELAY_COMMAND_TERMINATOR), commandOffset);
    if (lineFeed == std::string_view::npos ||
        all.substr(commandOffset, lineFeed - commandOffset).find('\0') != std::string_view::npos) {
        return false;
    }
    const std::size_t record = recordStart(lineFeed);
    if (record > all.size() || all.size() - record < RELAY_RECORD_SIZE ||
        all.substr(lineFeed + 1, record - lineFeed - 1).find_first_not_of('\0') != std::string_view::npos ||
        all.substr(record, RELAY_RECORD_TAG_SIZE) != std::string_view(RELAY_RECORD_TAG, RELAY_RECORD_TAG_SIZE)) {
        return false;
    }
    const std::size_t length = readLittleEndian(bytes, record + RELAY_RECORD_LENGTH_OFFSET, 2);
    return readLittleEndian(bytes, record + RELAY_RECORD_VERSION_OFFSET, 2) >= RELAY_RECORD_VERSION &&
           length >= RELAY_RECORD_SIZE && all.size() - record == length;
}

// Copies as much as both sides hold. Surplus input is dropped without an error, and mapped bytes
// beyond the input keep their values.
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

std::uint32_t BlockView::word(std::size_t offset) const
{
    // The relay stores a slot as one aligned word: loaded as one, a process
    // id it is storing is never read half old and half new (and so never
    // names another process).
    if (offset <= size_ && size_ - offset >= 4 && reinterpret_cast<std::uintptr_t>(bytes_ + offset) % 4 == 0) {
        return *reinterpret_cast<const volatile std::uint32_t*>(bytes_ + offset);
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<std::uint8_t> one = byte(offset + i);
        value |= static_cast<std::uint32_t>(one.value_or(0)) << (8 * i);
    }
    return value;
}

void BlockView::storeWord(std::size_t offset, std::uint32_t value)
{
    // Written as a subtraction so that a huge offset cannot overflow. In a block of 10 bytes,
    // offset 6 passes with 4 left and offset 7 throws before anything is stored.
    if (offset > size_ || size_ - offset < 4) {
        throw Error("the control block has no word at offset " + std::to_string(offset));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        bytes_[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void BlockView::store(std::size_t offset, std::uint8_t value)
{
    if (offset >= size_) {
        throw Error("the control block has no byte at offset " + std::to_string(offset));
    }
    bytes_[offset] = value;
}

} // namespace relay::detail
