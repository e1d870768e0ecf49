// The floor of the read-what-is-there mode: starts the command given as its
// arguments with its output into a pipe and copies that pipe to standard
// output with reads of up to 64 KiB, each passed on whole, nothing else.
#include "spawn_into_pipe.h"

#include <cerrno>
#include <unistd.h>

namespace {

char g_buffer[65536];

int copyWhatIsThere(int output)
{
    for (;;) {
        const ssize_t got = read(output, g_buffer, sizeof g_buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return 0;
        }
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t put = write(1, g_buffer + sent, static_cast<size_t>(got - sent));
            if (put < 0 && errno != EINTR) {
                return 1;
            }
            sent += put > 0 ? put : 0;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    return runCopier(argc, argv, copyWhatIsThere);
}
