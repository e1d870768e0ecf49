// What the start and the end of a POSIX relay need of the process, whatever
// its parent left it: the signals the relay relies on, and no zombie left to
// whoever reaps for it. Linked into the relay's program only: a program that
// uses the layer's calls for something else (the tests) keeps its own signals.
#include "posix_layer.h"

#include <signal.h>

namespace {

struct RelayProcess {
    RelayProcess()
    {
        // A write to an output channel whose reader has gone must fail, not
        // kill the process, as it does on Windows. Children get SIGPIPE back
        // at its default action when they are started.
        signal(SIGPIPE, SIG_IGN);
        // A parent that ignores SIGCHLD passes that on through exec, and the
        // system would then reap the child behind the relay's back. A Windows
        // parent cannot take the relay's child from it; a POSIX one must not.
        signal(SIGCHLD, SIG_DFL);
        // The request watch's signal, which a parent may have blocked (a
        // thread that waits for signals passes its mask on through exec).
        sigset_t watch;
        sigemptyset(&watch);
        sigaddset(&watch, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &watch, NULL);
    }
    // A Windows process leaves nothing behind when it ends; a POSIX one leaves
    // each ended child it did not reap to the system's reaper, which may be the
    // relay's own parent (process 1 in a container, a subreaper).
    ~RelayProcess() { posix_layer::ReapEndedChildren(); }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;
} g_relayProcess;

} // namespace
