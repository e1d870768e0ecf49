// The watch for the abort request on POSIX systems, without a second thread:
// an interval timer whose signal looks at the watched byte. Its handler is
// installed without SA_RESTART, so every tick interrupts a read, write or
// wait that the relay is blocked in; the layer goes on with it unless the
// handler found the request there, and then it gives way. A second thread
// would cost the byte path: a process whose descriptor table is shared pays
// for it on every read and write.
#include "posix_layer.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

#define WATCH_SIGNAL SIGALRM

const volatile BYTE* volatile g_watched = NULL;
volatile BYTE g_request = 0;
// The parent's process id, or 0; once it is no longer the relay's parent
// (the relay was handed to a reaper), the parent has ended.
volatile pid_t g_parent = 0;
volatile sig_atomic_t g_parentGone = 0;

bool HasParentEnded(void)
{
    if (g_parent != 0 && getppid() != g_parent) {
        g_parentGone = 1;
    }
    return g_parentGone != 0;
}

extern "C" void LookAtRequest(int)
{
    const volatile BYTE* watched = g_watched;
    posix_layer::g_requestSeen = (watched != NULL && (*watched == g_request || HasParentEnded())) ? 1 : 0;
}

} // namespace

BOOL WatchParent(DWORD_PTR parent)
{
    // A process id is positive; anything else names no parent to watch.
    if (parent == 0 || parent > 0x7FFFFFFFu) {
        posix_layer::SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    g_parent = static_cast<pid_t>(parent);
    return TRUE;
}

BOOL StartRequestWatch(const volatile BYTE* watched, BYTE request, DWORD intervalMs)
{
    g_request = request;
    g_watched = watched;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = LookAtRequest;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked call must return
    struct itimerval every;
    every.it_interval.tv_sec = static_cast<time_t>(intervalMs / 1000);
    every.it_interval.tv_usec = static_cast<suseconds_t>((intervalMs % 1000) * 1000);
    every.it_value = every.it_interval;
    if (sigaction(WATCH_SIGNAL, &action, NULL) != 0 || setitimer(ITIMER_REAL, &every, NULL) != 0) {
        posix_layer::SetLastErrorFromErrno(errno);
        StopRequestWatch();
        return FALSE;
    }
    return TRUE;
}

BOOL IsParentGone(void)
{
    return g_parentGone != 0 ? TRUE : FALSE;
}

BOOL LookAtParent(void)
{
    return HasParentEnded() ? TRUE : FALSE;
}

void StopRequestWatch(void)
{
    struct itimerval off;
    memset(&off, 0, sizeof(off));
    setitimer(ITIMER_REAL, &off, NULL);
    // A tick already on its way finds nothing to watch and clears the mark.
    g_watched = NULL;
    posix_layer::g_requestSeen = 0;
}
