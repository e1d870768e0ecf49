// The abort: one Ctrl+Break to the child's process group, then a bounded wait.
// The child is never terminated by force, and nothing it writes after the
// request is passed on; what it writes meanwhile is read and dropped, so that
// a child cleaning up after the interrupt is not held on a full pipe.
#include "control_block.h"
#include "relay.h"

// Reads and drops what the pipe holds, a bounded amount at a time, so that a
// child that writes without end still leaves the waits their time. Returns
// whether there was anything: a child that is writing is looked at again
// sooner, before it has filled the pipe and is held on it.
static BOOL DropWhatThePipeHolds(HANDLE readEnd)
{
    BYTE dropped[RELAY_DROP_BUFFER_SIZE];
    for (int piece = 0; piece < RELAY_DROP_READS_PER_SLICE; ++piece) {
        DWORD available = 0;
        if (!PeekNamedPipe(readEnd, NULL, 0, NULL, &available, NULL) || available == 0) {
            return piece > 0 ? TRUE : FALSE;
        }
        const DWORD wanted = available < sizeof(dropped) ? available : static_cast<DWORD>(sizeof(dropped));
        DWORD count = 0;
        if (!ReadFile(readEnd, dropped, wanted, &count, NULL) || count == 0) {
            return piece > 0 ? TRUE : FALSE;
        }
    }
    return TRUE;
}

// Waits up to `milliseconds` for the child to end, dropping its output. The
// time is the clock's, not the slices' count: a wait of 10 ms lasts a whole
// tick of the system's timer, 15.6 ms on a Windows that has not asked for less.
static BOOL ChildEndsWithin(PROCESS_INFORMATION* child, HANDLE readEnd, DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    for (;;) {
        const BOOL writing = DropWhatThePipeHolds(readEnd);
        const DWORD waited = GetTickCount() - start;
        if (waited >= milliseconds) {
            return FALSE;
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

void AbortChild(PROCESS_INFORMATION* child, HANDLE readEnd)
{
    // The request has been seen: from here on nothing gives way to it.
    StopRequestWatch();

    // A console program that is still starting up has not attached to the
    // console yet, and an interrupt sent now would never reach it. Wait for it
    // to attach (or to end), on a bound of its own: the waits below start at
    // the interrupt. A child that never attaches gets it when the bound runs out.
    const DWORD start = GetTickCount();
    while (!IsOnTheConsole(child->dwProcessId) && GetTickCount() - start < RELAY_ATTACH_WAIT_MS) {
        if (ChildEndsWithin(child, readEnd, RELAY_ABORT_SLICE_MS)) {
            break;
        }
    }

    // The child leads its own process group, so its process id names the
    // group. The relay is not in it and does not receive the event. The result
    // is not looked at: where the event cannot be sent, the waits still tell
    // whether the child ended.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->dwProcessId);

    BYTE status = RELAY_STATUS_ABORT_TIMEOUT;
    for (int wait = 0; wait < RELAY_ABORT_WAIT_COUNT; ++wait) {
        if (ChildEndsWithin(child, readEnd, RELAY_ABORT_WAIT_MS)) {
            status = RELAY_STATUS_ABORTED;
            break;
        }
    }

    StoreStatus(status);
    ShutDownRelay();
}
