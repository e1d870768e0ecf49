// The relay loop: one byte read, one byte written, no buffering, so every byte
// reaches the parent as soon as the child has written it. A parent that asks
// for it in the record gets what the pipe holds at each read instead, passed
// on whole: a read returns as soon as one byte is there, so a lone byte still
// goes on at once.
#include "control_block.h"
#include "relay.h"

// What the last read took from the pipe, for the read-what-is-there mode.
static BYTE g_transfer[RELAY_TRANSFER_BUFFER_SIZE];

// Passes the piece of `count` bytes on, in as few writes as the channel
// takes, and looks at the request after each of them. Returns FALSE where it
// has handed the run to the abort. A write that gives way to the request, or
// a request seen between two writes, ends the piece there: what went stands,
// and the abort takes the rest (drops it, or passes it on first). A channel
// that fails otherwise (the parent closed its end) takes nothing more of the
// piece, and the relay reads on.
//
// Where the platform cannot tell how much of a write that gave way went (a
// cancelled WriteFile on Windows, for more than WATCHED_WRITE_LIMIT bytes),
// the stream is cut there: whatever part of that write went is a prefix of
// it, so the stream is still a prefix of the child's bytes as long as nothing
// follows it, and nothing does, not even with the pass-on flag (g_streamCut).
// Writing every piece byte by byte instead would keep the pass-on exact at
// the byte mode's speed, and the speed is what the mode is for.
static BOOL PassOnWhatWasRead(HANDLE readEnd, PROCESS_INFORMATION* child, DWORD count)
{
    DWORD sent = 0;
    while (sent < count) {
        const DWORD size = count - sent;
        DWORD written = 0;
        const BOOL ok = WriteFile(g_outputChannel, &g_transfer[sent], size, &written, NULL);
        const BOOL held = (!ok && GetLastError() == ERROR_OPERATION_ABORTED) ? TRUE : FALSE;
        sent += written <= size ? written : size;
        // A write that gave way did so because the watch saw the request: it
        // is acted on even if the parent has taken it back since, as the
        // bytes of that write cannot be told to have gone or not.
        if (held && size > WATCHED_WRITE_LIMIT) {
            g_streamCut = TRUE;
        }
        if (held || IsAbortRequested()) {
            AbortChild(child, readEnd, g_streamCut ? NULL : &g_transfer[sent], g_streamCut ? 0u : count - sent);
            return FALSE;
        }
        if (!ok || written == 0) {
            return TRUE;
        }
    }
    return TRUE;
}

// The read-what-is-there mode: up to RELAY_TRANSFER_BUFFER_SIZE bytes a read.
// Its reads end as those of the byte mode do.
static void RelayWhatIsThere(HANDLE readEnd, PROCESS_INFORMATION* child)
{
    for (;;) {
        DWORD count = 0;
        const BOOL readOk = ReadFile(readEnd, g_transfer, sizeof(g_transfer), &count, NULL);
        if (count == 0) {
            const BOOL cancelled = (!readOk && GetLastError() == ERROR_OPERATION_ABORTED) ? TRUE : FALSE;
            if (cancelled && IsAbortRequested()) {
                AbortChild(child, readEnd, NULL, 0);
                return;
            }
            if (readOk || cancelled) {
                continue;
            }
            StoreCommandEnding(child, RELAY_EXIT_WAIT_MS);
            StoreStatus(RELAY_STATUS_OUTPUT_ENDED);
            ShutDownRelay();
            return;
        }
        if (!PassOnWhatWasRead(readEnd, child, count)) {
            return;
        }
    }
}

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
        AbortChild(child, readEnd, NULL, 0);
        return;
    }
    if (HasRecordFlag(RELAY_FLAG_READ_AVAILABLE)) {
        RelayWhatIsThere(readEnd, child);
        return;
    }
    for (;;) {
        const BOOL readOk = ReadFile(readEnd, &transfer, 1, &count, NULL);
        if (count != 1) {
            // A read that gave way to the watch: the request came while the
            // child was silent.
            const BOOL cancelled = (!readOk && GetLastError() == ERROR_OPERATION_ABORTED) ? TRUE : FALSE;
            if (cancelled && IsAbortRequested()) {
                AbortChild(child, readEnd, NULL, 0);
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
            AbortChild(child, readEnd, held ? &transfer : NULL, held ? 1u : 0u);
            return;
        }
    }
}
