// What every copier does before it copies: start the command given as its
// arguments with its standard output and standard error into a pipe.
#pragma once

#include <spawn.h>
#include <unistd.h>

extern char** environ;

// The pipe's read end, or -1 when the pipe or the command cannot be made.
inline int spawnIntoPipe(char** command)
{
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, command[0], &actions, nullptr, command, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (error != 0) {
        close(ends[0]);
        return -1;
    }
    return ends[0];
}

// A copier's main: starts the command of its arguments into a pipe and gives
// the pipe's read end to copy, whose result is the exit code; 2 without a
// command, 1 where the pipe or the command cannot be made.
inline int runCopier(int argc, char** argv, int (*copy)(int output))
{
    if (argc < 2) {
        return 2;
    }
    const int output = spawnIntoPipe(argv + 1);
    if (output < 0) {
        return 1;
    }
    return copy(output);
}
