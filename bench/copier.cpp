// The floor of the byte-at-a-time design: starts the command given as its
// arguments with its output into a pipe and copies that pipe to standard
// output with one read of one byte and one write per byte, nothing else.
#include "spawn_into_pipe.h"

#include <cerrno>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    const int output = spawnIntoPipe(argv + 1);
    if (output < 0) {
        return 1;
    }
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
