// The abort: one Ctrl+Break to the child's process group, then a bounded wait.
// The child is never terminated by force; nothing more is read from the pipe.
#include "control_block.h"
#include "relay.h"

void AbortChild(PROCESS_INFORMATION* child)
{
    // The request has been seen: the watch has done its part.
    StopAbortWatch();

    // The child leads its own process group, so its process id names the
    // group. The relay is not in it and does not receive the event. The result
    // is not looked at: where the event cannot be sent, the waits still tell
    // whether the child ended.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->dwProcessId);

    BYTE status = RELAY_STATUS_ABORT_TIMEOUT;
    for (int wait = 0; wait < RELAY_ABORT_WAIT_COUNT; ++wait) {
        if (WaitForSingleObject(child->hProcess, RELAY_ABORT_WAIT_MS) == WAIT_OBJECT_0) {
            status = RELAY_STATUS_ABORTED;
            break;
        }
    }

    StoreStatus(status);
    ShutDownRelay();
}
