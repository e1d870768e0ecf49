// The abort: one Ctrl+Break to the child's process group (on POSIX systems
// the signal the parent chose, or a hang-up for a parent that is gone), then
// a bounded wait. The child is terminated by force only where the parent is
// gone and the waits have run out: no one is left to take that step. What it
// writes after the request is read and dropped, so that a child cleaning up
// after the interrupt is not held on a full pipe; a parent that asked for it
// in the record gets it passed on instead, up to the end of the waits.
#include "control_block.h"
#include "relay.h"

// The piece last read from the pipe, and how much of it is still to be
// passed on (none, while the output is dropped).
static BYTE g_piece[RELAY_DROP_BUFFER_SIZE];
static DWORD g_pieceStart = 0;
static DWORD g_pieceEnd = 0;
static BOOL g_passingOn = FALSE;

// Whether `milliseconds` have passed since `start`.
static BOOL IsOver(DWORD start, DWORD milliseconds)
{
    return GetTickCount() - start >= milliseconds ? TRUE : FALSE;
}

// Passes the rest of the piece on, in writes no larger than the platform can
// tell the end of where one gives way (byte by byte on Windows, as the relay
// loop writes), so that no byte goes twice or not at all. Returns FALSE
// where a write gave way to the watch (the channel is full, and the rest
// waits for the next look) or the time from `start` is over. A channel that
// fails otherwise takes nothing more, and from then on the output is dropped.
static BOOL PassThePieceOn(DWORD start, DWORD milliseconds)
{
    while (g_pieceStart < g_pieceEnd) {
        if (IsOver(start, milliseconds)) {
            return FALSE;
        }
        const DWORD left = g_pieceEnd - g_pieceStart;
        const DWORD size = left < WATCHED_WRITE_LIMIT ? left : WATCHED_WRITE_LIMIT;
        DWORD written = 0;
        const BOOL ok = WriteFile(g_outputChannel, &g_piece[g_pieceStart], size, &written, NULL);
        if (!ok || written == 0) {
            const DWORD error = ok ? 0 : GetLastError();
            if (error == ERROR_OPERATION_ABORTED) {
                return FALSE;
            }
            GiveUpTheChannel(error);
            g_passingOn = FALSE;
            g_pieceStart = g_pieceEnd = 0;
            return TRUE;
        }
        g_pieceStart += written;
    }
    return TRUE;
}

// Reads at most `most` bytes that the pipe holds into the piece, without
// waiting. Returns how many (none from a pipe already closed, NULL).
static DWORD ReadAPiece(HANDLE readEnd, DWORD most)
{
    DWORD available = 0;
    if (readEnd == NULL || !PeekNamedPipe(readEnd, NULL, 0, NULL, &available, NULL) || available == 0) {
        return 0;
    }
    DWORD wanted = available < most ? available : most;
    wanted = wanted < sizeof(g_piece) ? wanted : static_cast<DWORD>(sizeof(g_piece));
    DWORD count = 0;
    if (!ReadFile(readEnd, g_piece, wanted, &count, NULL)) {
        return 0;
    }
    g_pieceStart = 0;
    g_pieceEnd = g_passingOn ? count : 0;
    return count;
}

// Takes what the pipe holds, a bounded amount at a time and no longer than
// the wait that began at `start` lasts, so that a child that writes without
// end still leaves the waits their time. Returns whether there was anything:
// a child that is writing is looked at again sooner, before it has filled
// the pipe and is held on it.
static BOOL TakeWhatThePipeHolds(HANDLE readEnd, DWORD start, DWORD milliseconds)
{
    for (int piece = 0; piece < RELAY_DROP_READS_PER_SLICE; ++piece) {
        if (g_passingOn && !PassThePieceOn(start, milliseconds)) {
            return TRUE;
        }
        if (ReadAPiece(readEnd, sizeof(g_piece)) == 0) {
            return piece > 0 ? TRUE : FALSE;
        }
    }
    return TRUE;
}

// Once the child has ended, passes on what the pipe holds at that moment, and
// no more: a process the child started may keep the pipe open and write on.
// Stops where the waits run out first.
static void PassOnTheRest(HANDLE readEnd, DWORD start, DWORD milliseconds)
{
    DWORD left = 0;
    if (readEnd == NULL || !PeekNamedPipe(readEnd, NULL, 0, NULL, &left, NULL)) {
        left = 0;
    }
    while (!IsOver(start, milliseconds)) {
        if (!PassThePieceOn(start, milliseconds)) {
            continue;
        }
        if (!g_passingOn || left == 0) {
            return;
        }
        const DWORD count = ReadAPiece(readEnd, left);
        if (count == 0) {
            return;
        }
        left -= count;
    }
}

// Waits up to `milliseconds` for the child to end, taking its output. The
// time is the clock's, not the slices' count: a wait of 10 ms lasts a whole
// tick of the system's timer, 15.6 ms on a Windows that has not asked for less.
static BOOL ChildEndsWithin(PROCESS_INFORMATION* child, HANDLE readEnd, DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    for (;;) {
        const BOOL writing = TakeWhatThePipeHolds(readEnd, start, milliseconds);
        const DWORD waited = GetTickCount() - start;
        if (waited >= milliseconds) {
            return WaitForSingleObject(child->hProcess, 0) == WAIT_OBJECT_0 ? TRUE : FALSE;
        }
        const DWORD left = milliseconds - waited;
        const DWORD step = writing ? RELAY_DROP_SLICE_MS : RELAY_ABORT_SLICE_MS;
        const DWORD slice = left < step ? left : step;
        if (WaitForSingleObject(child->hProcess, slice) == WAIT_OBJECT_0) {
            return TRUE;
        }
    }
}

// Whether the console names the child among its processes. A relay with no
// console cannot ask, and a list too long to hold cannot tell: both count as
// attached, so that the interrupt goes out at once.
static BOOL IsOnTheConsole(DWORD processId)
{
    DWORD processes[RELAY_CONSOLE_LIST_SIZE];
    const DWORD count = GetConsoleProcessList(processes, RELAY_CONSOLE_LIST_SIZE);
    if (count == 0 || count > RELAY_CONSOLE_LIST_SIZE) {
        return TRUE;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (processes[i] == processId) {
            return TRUE;
        }
    }
    return FALSE;
}

// The interrupt and the waits, once the relay has set up what it passes on.
// Returns the status they come to: RELAY_STATUS_ABORTED where the child
// ended within them, else RELAY_STATUS_ABORT_TIMEOUT. A child that outlives
// them is ended by force where no one else will end it: the parent is gone,
// or (`byForce`) the status will tell it nothing that says the child runs on.
static BYTE InterruptAndWait(PROCESS_INFORMATION* child, HANDLE readEnd, BOOL byForce)
{
    // A console program that is still starting up has not attached to the
    // console yet, and an interrupt sent now would never reach it. Wait for it
    // to attach (or to end), on a bound of its own: the waits below start at
    // the interrupt. A child that never attaches gets it when the bound runs out.
    const DWORD attachStart = GetTickCount();
    while (!IsOnTheConsole(child->dwProcessId) && GetTickCount() - attachStart < RELAY_ATTACH_WAIT_MS) {
        if (ChildEndsWithin(child, readEnd, RELAY_ABORT_SLICE_MS)) {
            break;
        }
    }

    // The child leads its own process group, so its process id names the
    // group. The relay is not in it and does not receive the event. The result
    // is not looked at: where the event cannot be sent, the waits still tell
    // whether the child ended.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->dwProcessId);

    const DWORD start = GetTickCount();
    BYTE status = RELAY_STATUS_ABORT_TIMEOUT;
    for (int wait = 0; wait < RELAY_ABORT_WAIT_COUNT; ++wait) {
        if (ChildEndsWithin(child, readEnd, RELAY_ABORT_WAIT_MS)) {
            status = RELAY_STATUS_ABORTED;
            break;
        }
    }
    if (status == RELAY_STATUS_ABORTED && g_passingOn) {
        PassOnTheRest(readEnd, start, RELAY_ABORT_WAIT_COUNT * RELAY_ABORT_WAIT_MS);
    }

    // Where no one is left to take the second step, what the relay can reach
    // of the command is ended by force, and the record says how the command
    // then stands. The status still says that the waits ran out.
    BOOL endedByForce = FALSE;
    if (status == RELAY_STATUS_ABORT_TIMEOUT && (byForce || LookAtParent()) && EndChildGroup(child->hProcess)) {
        endedByForce = TRUE;
        ChildEndsWithin(child, readEnd, RELAY_ABORT_WAIT_MS);
    }

    // A child that ends in the moment between the last wait and the look at
    // its ending is reported as ended, in the status as in the record.
    if (StoreCommandEnding(child, 0) && status == RELAY_STATUS_ABORT_TIMEOUT && !endedByForce) {
        status = RELAY_STATUS_ABORTED;
    }
    return status;
}

void AbortChild(PROCESS_INFORMATION* child, HANDLE readEnd, const BYTE* held, DWORD heldCount)
{
    // The interrupt the parent chose, or a hang-up where the abort comes from
    // the parent's end and not from a request it wrote (POSIX; Windows sends
    // the Break). Chosen now, before the request's watch is stopped.
    ReadAbortSignal();
    ChooseInterruptSignal(g_abortSignal, (LookAtParent() && !HoldsAbortRequest()) ? TRUE : FALSE);

    // The request has been seen: from here on nothing gives way to it, unless
    // the output is passed on: then a write that the channel holds up still
    // gives way to the watch now and then, so that the waits keep their time.
    // A channel given up before takes nothing here either.
    g_passingOn = (HasRecordFlag(RELAY_FLAG_PASS_ON_DURING_ABORT) && !g_streamCut && !g_channelGivenUp) ? TRUE : FALSE;
    StopRequestWatch();
    if (g_passingOn) {
        // Watched from here on is a request of the relay's own, which stands
        // for good: a parent that takes its request back cannot hold the
        // abort in a write to a channel it does not read.
        static const BYTE standing = RELAY_ABORT_REQUEST;
        StartRequestWatch(&standing, RELAY_ABORT_REQUEST, RELAY_ABORT_WATCH_MS);
    }
    if (g_passingOn && held != NULL) {
        // What the request cut short goes first: the stream has no hole.
        const DWORD count = heldCount < sizeof(g_piece) ? heldCount : static_cast<DWORD>(sizeof(g_piece));
        for (DWORD i = 0; i < count; ++i) {
            g_piece[i] = held[i];
        }
        g_pieceStart = 0;
        g_pieceEnd = count;
    }

    // The statuses of the abort stand even where a write failed on the way:
    // neither claims that the output went whole, and 0xFB tells the parent
    // that the command runs on.
    StoreStatus(InterruptAndWait(child, readEnd, FALSE));
    ShutDownRelay();
}

void EndAfterAFailedRead(PROCESS_INFORMATION* child, HANDLE readEnd)
{
    // Nothing more of the output can reach the parent. The pipe is closed
    // first, so that a child that writes on gets a broken pipe instead of
    // waiting on a pipe that nobody empties; then the interrupt the parent
    // chose for an abort, the abort's waits, and the end by force: the
    // status tells the parent nothing that says the command runs on.
    CloseHandle(readEnd);
    ReadAbortSignal();
    ChooseInterruptSignal(g_abortSignal, (LookAtParent() && !HoldsAbortRequest()) ? TRUE : FALSE);
    g_passingOn = FALSE;
    StopRequestWatch();
    InterruptAndWait(child, NULL, TRUE);
    StoreStatus(RELAY_STATUS_CHANNEL_FAILED);
    FailAndExit();
}

void StopWhereTheParentIsGone(void)
{
    // Only a parent that asked for the watch is looked at. The status is the
    // abort's, since the parent's end is its request; the record says that
    // the command was not started (with no system error), and the exit code
    // that the relay did not start it.
    if (!LookAtParent()) {
        return;
    }
    StoreCommandNotStarted(0);
    StoreStatus(RELAY_STATUS_ABORTED);
    FailAndExit();
}
