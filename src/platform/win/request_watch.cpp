// The watch for the abort request on Windows: a second thread that looks at
// the byte and, while it holds the request, cancels the I/O that the relay's
// thread is blocked in. It cancels again at every wake until it is stopped: a
// cancel that comes while the relay is between two calls finds nothing to
// cancel and would otherwise be lost.
#include "relay_platform.h"

#define WATCH_STACK_SIZE 65536

static const volatile BYTE* g_watched = NULL;
static BYTE g_request = 0;
static DWORD g_interval = 0;
static HANDLE g_watchThread = NULL;
static HANDLE g_watchStop = NULL;
static HANDLE g_watchedThread = NULL;

static DWORD WINAPI Watch(LPVOID unused)
{
    (void)unused;
    while (WaitForSingleObject(g_watchStop, g_interval) == WAIT_TIMEOUT) {
        if (*g_watched == g_request) {
            CancelSynchronousIo(g_watchedThread);
        }
    }
    return 0;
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
