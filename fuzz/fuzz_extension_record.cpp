// The extension record over blocks of any size and content: the relay reads
// nothing beyond the block (the view is an exact heap block, so
// AddressSanitizer sees any overread), copies the text once and takes a
// record after the copy's line feed exactly where the library's own check
// finds one, with the flags as written (the read-what-is-there mode's among
// them), takes the abort's signal from it,
// holds the command text to the bound that the record's presence sets, and
// writes nothing but the record's slots (the failed start's error among them).
#include "common.h"
#include "control_block.h"
#include "relay.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void putWord(std::string& bytes, std::size_t offset, unsigned long value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    }
}

// Makes the checksum of a record where the tag stands hold, so that the
// checks after it are reached.
void mendChecksum(std::string& bytes)
{
    const std::size_t lineFeed = bytes.find('\n', RELAY_COMMAND_OFFSET);
    if (bytes.size() <= RELAY_COMMAND_OFFSET || lineFeed == std::string::npos) {
        return;
    }
    const std::size_t record = (lineFeed + RELAY_RECORD_ALIGNMENT) / RELAY_RECORD_ALIGNMENT * RELAY_RECORD_ALIGNMENT;
    if (record > bytes.size() || bytes.size() - record < RELAY_RECORD_SIZE) {
        return;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = raw[record + RELAY_RECORD_LENGTH_OFFSET] |
                               static_cast<std::size_t>(raw[record + RELAY_RECORD_LENGTH_OFFSET + 1]) << 8;
    if (length < RELAY_RECORD_CHECKSUM_OFFSET + 4 || length > bytes.size() - record) {
        return;
    }
    putWord(bytes, record + RELAY_RECORD_CHECKSUM_OFFSET, 0);
    unsigned long crc = RelayChecksum(0, raw + RELAY_COMMAND_OFFSET,
                                      static_cast<unsigned long>(lineFeed + 1 - RELAY_COMMAND_OFFSET));
    crc = RelayChecksum(crc, raw + record, static_cast<unsigned long>(length));
    putWord(bytes, record + RELAY_RECORD_CHECKSUM_OFFSET, crc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 1u) != 0) {
        mendChecksum(bytes);
    }
    std::vector<BYTE> view(bytes.begin(), bytes.end());
    if (view.empty()) {
        return 0;
    }
    // The text is copied once, the record looked for after the copy's line
    // feed, whatever the text's length: its bound depends on the record.
    g_record = NULL;
    g_recordFlags = 0;
    g_abortSignal = 0;
    g_controlView = view.data();
    const char* const commandLine = TakeCommandTextWithin(view.size());

    const std::optional<std::size_t> found = relay::detail::findRecord(bytes);
    if ((g_record != NULL) != found.has_value()) {
        std::abort();
    }
    // Every flag is taken as the parent wrote it, the read-what-is-there
    // mode's among them, and none without a record.
    const unsigned long flags =
        found ? (static_cast<unsigned long>(view[*found + RELAY_RECORD_FLAGS_OFFSET]) |
                 static_cast<unsigned long>(view[*found + RELAY_RECORD_FLAGS_OFFSET + 1]) << 8 |
                 static_cast<unsigned long>(view[*found + RELAY_RECORD_FLAGS_OFFSET + 2]) << 16 |
                 static_cast<unsigned long>(view[*found + RELAY_RECORD_FLAGS_OFFSET + 3]) << 24)
              : 0ul;
    if ((HasRecordFlag(RELAY_FLAG_READ_AVAILABLE) != FALSE) != ((flags & RELAY_FLAG_READ_AVAILABLE) != 0) ||
        (HasRecordFlag(RELAY_FLAG_PASS_ON_DURING_ABORT) != FALSE) != ((flags & RELAY_FLAG_PASS_ON_DURING_ABORT) != 0) ||
        (found && g_recordFlags != flags)) {
        std::abort();
    }
    // With a record the text may be as long as RELAY_RECORD_COMMAND_LIMIT;
    // without one the original bound stands. What is run is the text up to
    // its first line feed, as it stands.
    const std::size_t lineFeed = bytes.find('\n', RELAY_COMMAND_OFFSET);
    const std::size_t bound = found ? RELAY_RECORD_COMMAND_LIMIT : RELAY_COMMAND_BUFFER_SIZE - 1;
    // A text whose line feed is the one inside a record's tag (its first five
    // bytes end the text, at a record's place) ran on into a record: not run.
    const std::size_t tagBefore = std::strcspn(RELAY_RECORD_TAG, "\n");
    const bool intoTag = !found && lineFeed != std::string::npos && lineFeed >= RELAY_COMMAND_OFFSET + tagBefore &&
                         (lineFeed - tagBefore) % RELAY_RECORD_ALIGNMENT == 0 &&
                         bytes.compare(lineFeed - tagBefore, tagBefore, RELAY_RECORD_TAG, tagBefore) == 0;
    const bool runs = lineFeed != std::string::npos && lineFeed - RELAY_COMMAND_OFFSET <= bound && !intoTag;
    if (bytes.size() > RELAY_COMMAND_OFFSET && (commandLine != NULL) != runs) {
        std::abort();
    }
    if (commandLine != NULL &&
        (std::memcmp(commandLine, bytes.data() + RELAY_COMMAND_OFFSET, lineFeed - RELAY_COMMAND_OFFSET) != 0 ||
         commandLine[lineFeed - RELAY_COMMAND_OFFSET] != '\0')) {
        std::abort();
    }
    if (g_record != NULL) {
        if (static_cast<std::size_t>(g_record - view.data()) != *found) {
            std::abort();
        }
        // The signal is the record's field, as the parent wrote it.
        DWORD asked = 0;
        for (int i = 3; i >= 0; --i) {
            asked = (asked << 8) | view[*found + RELAY_RECORD_ABORT_SIGNAL_OFFSET + static_cast<std::size_t>(i)];
        }
        if (g_abortSignal != asked) {
            std::abort();
        }
        PROCESS_INFORMATION child{};
        child.dwProcessId = 0x12345678u;
        StoreCommandStart(&child);
        StoreCommandNotStarted(0x2Au);
        if (view[*found + RELAY_RECORD_CODE_OFFSET] != 0x2Au) {
            std::abort();
        }
        for (std::size_t i = 0; i < view.size(); ++i) {
            const bool slot = i >= *found + RELAY_RECORD_STATE_OFFSET && i < *found + RELAY_RECORD_SIZE;
            if (!slot && view[i] != static_cast<BYTE>(bytes[i])) {
                std::abort();
            }
        }
        // The record, once filled (its slots changed), is not taken again.
        if (bytes.compare(*found + RELAY_RECORD_STATE_OFFSET, RELAY_RECORD_SIZE - RELAY_RECORD_STATE_OFFSET,
                          reinterpret_cast<const char*>(view.data()) + *found + RELAY_RECORD_STATE_OFFSET,
                          RELAY_RECORD_SIZE - RELAY_RECORD_STATE_OFFSET) != 0) {
            g_record = NULL;
            TakeCommandTextWithin(view.size());
            if (g_record != NULL) {
                std::abort();
            }
        }
    }
    g_record = NULL;
    g_controlView = NULL;
    return 0;
}
