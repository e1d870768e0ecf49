// The relay loop: one byte read, one byte written, no buffering, so every byte
// reaches the parent as soon as the child has written it. A parent that asks
// for it in the record gets what the pipe holds at each read instead, passed
// on whole: a read returns as soon as one byte is there, so a lone byte still
// goes on at once.
#include "control_block.h"
#include "relay.h"

// What the last read took from the pipe, for the read-what-is-there mode.
static BYTE g_transfer[RELAY_TRANSFER_BUFFER_SIZE];

// The output has ended: every holder of the pipe's write end has closed it.
// Where a write lost bytes on the way, the status says that the channel
// failed, not that the output ended: the parent did not get all of it.
static void EndWithTheOutput(PROCESS_INFORMATION* child)
{
    StoreCommandEnding(child, RELAY_EXIT_WAIT_MS);
    if (g_bytesLost) {
        StoreStatus(RELAY_STATUS_CHANNEL_FAILED);
        FailAndExit();
    }
    StoreStatus(RELAY_STATUS_OUTPUT_ENDED);
    ShutDownRelay();
}

// What follows a read that brought no byte, in both modes. Returns TRUE where
// the loop reads again: a read that succeeds with no byte is what a child's
// zero-length write produces, and a read that gave way to the watch while
// the request has been taken back since is no end either. A read that gave
// way with the request standing is the abort (the child was silent); the
// pipe's end (every write end closed) is the output's. Any other failure is
// neither: the pipe cannot be read, so the run ends without waiting for the
// output, and says that it lost it.
static BOOL ReadsOnAfterAnEmptyRead(BOOL readOk, HANDLE readEnd, PROCESS_INFORMATION* child)
{
    if (readOk) {
        return TRUE;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) {
        if (!IsAbortRequested()) {
            return TRUE;
        }
        AbortChild(child, readEnd, NULL, 0);
        return FALSE;
    }
    if (error == ERROR_BROKEN_PIPE) {
        EndWithTheOutput(child);
        return FALSE;
    }
    EndAfterAFailedRead(child, readEnd);
}

// Passes the piece of `count` bytes on, in as few writes as the channel
// takes, and looks at the request after each of them. Returns FALSE where it
// has handed the run to the abort. A write that gives way to the request, or
// a request seen between two writes, ends the piece there: what went stands,
// and the abort takes the rest (drops it, or passes it on first). A channel
// that fails otherwise is given up: it takes nothing more, of this piece or
// of any later one (a later write that went would leave a hole), and the
// relay reads on and drops.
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
    while (sent < count && !g_channelGivenUp) {
        const DWORD size = count - sent;
        DWORD written = 0;
        const BOOL ok = WriteFile(g_outputChannel, &g_transfer[sent], size, &written, NULL);
        const DWORD error = ok ? 0 : GetLastError();
        const BOOL held = error == ERROR_OPERATION_ABORTED ? TRUE : FALSE;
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
            GiveUpTheChannel(error);
        }
    }
    // What is dropped still has the request looked at after each piece.
    if (g_channelGivenUp && IsAbortRequested()) {
        AbortChild(child, readEnd, NULL, 0);
        return FALSE;
    }
    return TRUE;
}

// The read-what-is-there mode: up to RELAY_TRANSFER_BUFFER_SIZE bytes a read.
static void RelayWhatIsThere(HANDLE readEnd, PROCESS_INFORMATION* child)
{
    for (;;) {
        DWORD count = 0;
        const BOOL readOk = ReadFile(readEnd, g_transfer, sizeof(g_transfer), &count, NULL);
        if (count == 0) {
            if (ReadsOnAfterAnEmptyRead(readOk, readEnd, child)) {
                continue;
            }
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
            if (ReadsOnAfterAnEmptyRead(readOk, readEnd, child)) {
                continue;
            }
            return;
        }

        // A failed write gives the channel up (see GiveUpTheChannel), but does
        // not stop the relay: the child's output is read and dropped until it
        // ends, so that a reader that closed its end does not hold the child
        // back. A write held by a full channel gives way to the request: its
        // byte is dropped, since the parent has asked to stop and is not
        // reading (unless it asked for what follows the request as well: the
        // abort passes the byte on then). As in the other mode, a write that
        // gave way is acted on even where the request was taken back since.
        // A write that succeeds with nothing written (a Windows pipe in
        // no-wait mode that is full) has lost its byte all the same.
        BOOL held = FALSE;
        if (!g_channelGivenUp) {
            if (!WriteFile(g_outputChannel, &transfer, 1, &count, NULL)) {
                const DWORD error = GetLastError();
                held = error == ERROR_OPERATION_ABORTED ? TRUE : FALSE;
                if (!held) {
                    GiveUpTheChannel(error);
                }
            } else if (count == 0) {
                GiveUpTheChannel(0);
            }
            count = 0;
        }

        if (held || IsAbortRequested()) {
            AbortChild(child, readEnd, held ? &transfer : NULL, held ? 1u : 0u);
            return;
        }
    }
}
