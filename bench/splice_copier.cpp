// The floor of a byte-at-a-time design on Linux: starts the command given as
// its arguments with its output into a pipe and moves that pipe to standard
// output with one splice() of one byte per byte, nothing else.
#include <cerrno>
#include <fcntl.h>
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
    for (;;) {
        const ssize_t moved = splice(ends[0], nullptr, 1, nullptr, 1, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved != 1) {
            return moved == 0 ? 0 : 1;
        }
    }
}
