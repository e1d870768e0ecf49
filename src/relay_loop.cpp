// The relay loop: one byte read, one byte written, no buffering, so every byte
// reaches the parent as soon as the child has written it.
#include "control_block.h"
#include "relay.h"

void RelayOutput(HANDLE readEnd, PROCESS_INFORMATION* child)
{
    BYTE transfer = 0;
    DWORD count = 0;
    // For a parent that wrote a record, a request that stood in the block
    // before the child's first byte is acted on now, while the command is
    // still starting: a shell that has just printed its first line may be
    // starting its next command that very moment, and an interrupt sent to
    // the group then misses that command. (A block of the original protocol
    // has the request seen after the first byte, as it always had.)
    if (g_record != NULL && IsAbortRequested()) {
        AbortChild(child, readEnd, NULL);
        return;
    }
    for (;;) {
        const BOOL readOk = ReadFile(readEnd, &transfer, 1, &count, NULL);
        if (count != 1) {
            // A read that gave way to the watch: the request came while the
            // child was silent.
            const BOOL cancelled = (!readOk && GetLastError() == ERROR_OPERATION_ABORTED) ? TRUE : FALSE;
            if (cancelled && IsAbortRequested()) {
                AbortChild(child, readEnd, NULL);
                return;
            }
            // A read that succeeds with no byte is what a child's zero-length
            // write produces, and a cancel whose request was taken back is no
            // end either: read again. Any other failed read is the end: every
            // write end is closed.
            if (readOk || cancelled) {
                continue;
            }
            StoreCommandEnding(child, RELAY_EXIT_WAIT_MS);
            StoreStatus(RELAY_STATUS_OUTPUT_ENDED);
            ShutDownRelay();
            return;
        }

        // A failed write (the parent closed its end) does not stop the relay:
        // the child's output is read and dropped until it ends. A write held
        // by a full channel gives way to the request: its byte is dropped,
        // since the parent has asked to stop and is not reading (unless it
        // asked for what follows the request as well: the abort passes the
        // byte on then).
        const BOOL written = WriteFile(g_outputChannel, &transfer, 1, &count, NULL);
        const BOOL held = (!written && GetLastError() == ERROR_OPERATION_ABORTED) ? TRUE : FALSE;
        count = 0;

        if (IsAbortRequested()) {
            AbortChild(child, readEnd, held ? &transfer : NULL);
            return;
        }
    }
}
