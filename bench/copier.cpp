// The floor of the byte-at-a-time design: starts the command given as its
// arguments with its output into a pipe and copies that pipe to standard
// output with one read of one byte and one write per byte, nothing else.
#include "spawn_into_pipe.h"

#include <cerrno>
#include <unistd.h>

namespace {

int copyByteByByte(int output)
{
    char byte = 0;
    for (;;) {
        const ssize_t got = read(output, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1) {
            return 0;
        }
        if (write(1, &byte, 1) < 0 && errno != EINTR) {
            return 1;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    return runCopier(argc, argv, copyByteByByte);
}
