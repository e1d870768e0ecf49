// The watch for the abort request on Windows: a second thread that looks at
// the byte and, while it holds the request, cancels the I/O that the relay's
// thread is blocked in. It cancels again at every wake until it is stopped: a
// cancel that comes while the relay is between two calls finds nothing to
// cancel and would otherwise be lost. A parent's handle, where one is given,
// is waited on beside the watch's stop event, so its end is seen at once.
#include "relay_platform.h"

#define WATCH_STACK_SIZE 65536

static const volatile BYTE* g_watched = NULL;
static BYTE g_request = 0;
static DWORD g_interval = 0;
static HANDLE g_parent = NULL;
static volatile LONG g_parentGone = 0;
static HANDLE g_watchThread = NULL;
static HANDLE g_watchStop = NULL;
static HANDLE g_watchedThread = NULL;

static DWORD WINAPI Watch(LPVOID unused)
{
    (void)unused;
    HANDLE waited[2] = {g_watchStop, g_parent};
    DWORD count = g_parent != NULL ? 2 : 1;
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(count, waited, FALSE, g_interval);
        if (woken == WAIT_OBJECT_0) {
            return 0;
        }
        if (woken == WAIT_OBJECT_0 + 1 && count == 2) {
            // Signalled for good: from now on the stop event alone is waited on.
            InterlockedExchange(&g_parentGone, 1);
            count = 1;
        } else if (woken == WAIT_FAILED) {
            // A handle that cannot be waited on (the parent's, being no
            // process): watch the byte alone.
            if (count == 1) {
                return 0;
            }
            count = 1;
        }
        if (*g_watched == g_request || g_parentGone != 0) {
            CancelSynchronousIo(g_watchedThread);
        }
    }
}

BOOL WatchParent(DWORD_PTR parent)
{
    // Before the child exists the relay holds no process handle of its own:
    // a value that names a process is the parent's. One that names nothing,
    // or something else, is not waited on (a file's handle is waitable too,
    // and would read as a parent that has ended).
    const HANDLE process = reinterpret_cast<HANDLE>(parent);
    if (process == NULL || GetProcessId(process) == 0) {
        return FALSE;
    }
    // The handle is the relay's alone: a child must not hold it.
    SetHandleInformation(process, HANDLE_FLAG_INHERIT, 0);
    g_parent = process;
    return TRUE;
}

BOOL StartRequestWatch(const volatile BYTE* watched, BYTE request, DWORD intervalMs)
{
    g_watched = watched;
    g_request = request;
    g_interval = intervalMs;
    // A real handle of the calling thread, whose I/O the watch may cancel.
    g_watchedThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    g_watchStop = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (g_watchedThread != NULL && g_watchStop != NULL) {
        g_watchThread = CreateThread(NULL, WATCH_STACK_SIZE, Watch, NULL, 0, NULL);
    }
    if (g_watchThread == NULL) {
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
    if (g_parent != NULL && WaitForSingleObject(g_parent, 0) == WAIT_OBJECT_0) {
        InterlockedExchange(&g_parentGone, 1);
    }
    return g_parentGone != 0 ? TRUE : FALSE;
}

void StopRequestWatch(void)
{
    if (g_watchThread != NULL) {
        SetEvent(g_watchStop);
        WaitForSingleObject(g_watchThread, INFINITE);
        CloseHandle(g_watchThread);
        g_watchThread = NULL;
    }
    if (g_watchStop != NULL) {
        CloseHandle(g_watchStop);
        g_watchStop = NULL;
    }
    if (g_watchedThread != NULL) {
        CloseHandle(g_watchedThread);
        g_watchedThread = NULL;
    }
    g_watched = NULL;
}
