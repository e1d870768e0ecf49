// The floor of the byte-at-a-time design: starts the command given as its
// arguments with its output into a pipe and copies that pipe to standard
// output with one read of one byte and one write per byte, nothing else.
#include <cerrno>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    int ends[2];
    if (pipe(ends) != 0) {
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ) != 0) {
        return 1;
    }
    close(ends[1]);
    char byte = 0;
    for (;;) {
        const ssize_t got = read(ends[0], &byte, 1);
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
