// The floor of a byte-at-a-time design on Linux: starts the command given as
// its arguments with its output into a pipe and moves that pipe to standard
// output with one splice() of one byte per byte, nothing else.
#include "spawn_into_pipe.h"

#include <cerrno>
#include <fcntl.h>

namespace {

int spliceByteByByte(int output)
{
    for (;;) {
        const ssize_t moved = splice(output, nullptr, 1, nullptr, 1, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved != 1) {
            return moved == 0 ? 0 : 1;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    return runCopier(argc, argv, spliceByteByByte);
}
