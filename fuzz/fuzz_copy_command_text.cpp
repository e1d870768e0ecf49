// CopyCommandText over views of any size and content: it never reads beyond
// the view (the view is an exact heap block, so AddressSanitizer sees any
// overread) nor writes beyond the buffer, it copies exactly when a line feed
// lies within bounds, and what it says of the text (its length, its line
// feed, its checksum) is what it read.
#include "control_block.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::vector<BYTE> view(data, data + size);
    // The original block's buffer, or (first byte odd) a small one, so that
    // a bound other than 2000 is reached by short inputs too.
    const std::size_t bufferSize = (size > 0 && (data[0] & 1u) != 0) ? 1u + data[0] / 2u : RELAY_COMMAND_BUFFER_SIZE;
    std::vector<char> buffer(bufferSize); // exact, for the same reason
    CommandText text;
    const BOOL copied = CopyCommandText(view.data(), view.size(), buffer.data(), bufferSize, &text);

    // The reference: the first line feed from offset 3 on, with at most
    // bufferSize - 1 bytes before it; reading stops there, at the view's
    // end, or at the first byte for which the buffer has no room.
    std::size_t length = 0;
    bool found = false;
    for (std::size_t i = RELAY_COMMAND_OFFSET; i < size && length < bufferSize; ++i) {
        if (data[i] == RELAY_COMMAND_TERMINATOR) {
            found = true;
            break;
        }
        ++length;
    }
    const bool fits = found && length < bufferSize;
    if ((copied != FALSE) != fits || (text.lineFeed != FALSE) != fits || text.length != length) {
        std::abort();
    }
    const std::size_t read = length + (found ? 1u : 0u);
    const unsigned long checksum =
        size > RELAY_COMMAND_OFFSET ? RelayChecksum(0, data + RELAY_COMMAND_OFFSET, static_cast<unsigned long>(read)) : 0;
    if (text.checksum != checksum) {
        std::abort();
    }
    if (fits && (std::memcmp(buffer.data(), data + RELAY_COMMAND_OFFSET, length) != 0 || buffer[length] != '\0')) {
        std::abort();
    }
    return 0;
}
