// CopyCommandText over views of any size and content: it never reads beyond
// the view (the view is an exact heap block, so AddressSanitizer sees any
// overread) nor writes beyond the buffer, and it copies exactly when a line
// feed lies within bounds.
#include "control_block.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::vector<BYTE> view(data, data + size);
    std::vector<char> buffer(RELAY_COMMAND_BUFFER_SIZE); // exact, for the same reason
    const BOOL copied = CopyCommandText(view.data(), view.size(), buffer.data());

    // The reference: the first line feed from offset 3 on, with at most
    // 1999 bytes before it.
    std::size_t length = 0;
    bool found = false;
    for (std::size_t i = RELAY_COMMAND_OFFSET; i < size && length < RELAY_COMMAND_BUFFER_SIZE; ++i) {
        if (data[i] == RELAY_COMMAND_TERMINATOR) {
            found = true;
            break;
        }
        ++length;
    }
    const bool fits = found && length < RELAY_COMMAND_BUFFER_SIZE;
    if ((copied != FALSE) != fits) {
        std::abort();
    }
    if (fits && (std::memcmp(buffer.data(), data + RELAY_COMMAND_OFFSET, length) != 0 || buffer[length] != '\0')) {
        std::abort();
    }
    return 0;
}
