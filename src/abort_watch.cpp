// The abort watch: a second thread that looks at the abort request while the
// relay loop is blocked reading a silent child. Once the request is there it
// cancels the loop's pending read, so the loop can run the abort procedure
// instead of waiting for a byte that may never come. It cancels again at every
// wake until it is stopped: a cancel that arrives while the loop is between
// two reads finds nothing to cancel and would otherwise be lost.
//
// The watch only ever reads the block; it is stopped, and its thread has
// ended, before the view is unmapped.
#include "control_block.h"
#include "relay.h"

static DWORD WINAPI WatchForAbort(LPVOID unused)
{
    (void)unused;
    while (WaitForSingleObject(g_abortWatchStop, RELAY_ABORT_WATCH_MS) == WAIT_TIMEOUT) {
        if (IsAbortRequested()) {
            CancelSynchronousIo(g_relayThread);
        }
    }
    return 0;
}

void StartAbortWatch(void)
{
    // A real handle of the relay's own thread, which the watch may cancel.
    g_relayThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    g_abortWatchStop = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (g_relayThread != NULL && g_abortWatchStop != NULL) {
        g_abortWatch = CreateThread(NULL, RELAY_ABORT_WATCH_STACK, WatchForAbort, NULL, 0, NULL);
    }
    // Without the watch the run goes on: a request is still seen after the
    // child's next byte.
    if (g_abortWatch == NULL) {
        StopAbortWatch();
    }
}

void StopAbortWatch(void)
{
    if (g_abortWatch != NULL) {
        SetEvent(g_abortWatchStop);
        WaitForSingleObject(g_abortWatch, INFINITE);
        CloseHandle(g_abortWatch);
        g_abortWatch = NULL;
    }
    if (g_abortWatchStop != NULL) {
        CloseHandle(g_abortWatchStop);
        g_abortWatchStop = NULL;
    }
    if (g_relayThread != NULL) {
        CloseHandle(g_relayThread);
        g_relayThread = NULL;
    }
}
