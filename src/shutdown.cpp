// The shutdown routines. Every ending of a run goes through them; each one
// tests its resource first, so they may run at any point of the sequence. The
// order is fixed: the watch (which reads the view), view, mapping object,
// output channel. The status is stored before they run, so the parent finds
// it in the block before the stream's closing zero byte arrives.
#include "relay.h"

static void ReleaseControlBlock(void)
{
    if (g_controlView != NULL) {
        g_record = NULL;
        UnmapViewOfFile(g_controlView);
        g_controlView = NULL;
    }
    if (g_controlMapping != NULL) {
        CloseHandle(g_controlMapping);
        g_controlMapping = NULL;
    }
}

// The closing zero byte waits for the parent to read it, as every write does,
// but for a parent that is gone: another process that holds the channel may
// never read it, and the relay would wait for good. Then the write (and the
// flush, which on Windows waits for the reader) gives way within
// RELAY_CLOSING_WRITE_MS, to a request of the relay's own.
static void FinishOutputChannel(void)
{
    if (g_outputChannel != NULL) {
        static const BYTE standing = RELAY_ABORT_REQUEST;
        const BOOL bounded =
            (LookAtParent() && StartRequestWatch(&standing, RELAY_ABORT_REQUEST, RELAY_CLOSING_WRITE_MS)) ? TRUE
                                                                                                          : FALSE;
        const BYTE end = 0x00;
        DWORD written = 0;
        WriteFile(g_outputChannel, &end, 1, &written, NULL);
        FlushFileBuffers(g_outputChannel);
        if (bounded) {
            StopRequestWatch();
        }
        CloseHandle(g_outputChannel);
        g_outputChannel = NULL;
    }
}

void ShutDownRelay(void)
{
    StopRequestWatch();
    ReleaseControlBlock();
    FinishOutputChannel();
}

void FailAndExit(void)
{
    ShutDownRelay();
    ExitProcess(RELAY_FAILURE_EXIT_CODE);
}
