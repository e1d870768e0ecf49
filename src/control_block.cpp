#include "control_block.h"

#include "relay.h"

BOOL CopyCommandText(const volatile BYTE* view, SIZE_T viewSize, char* buffer, SIZE_T bufferSize)
{
    for (SIZE_T i = 0;; ++i) {
        // The parent may have left no line feed at all: stop at the view's end
        // rather than read past it into whatever memory follows.
        if (viewSize <= RELAY_COMMAND_OFFSET || i >= viewSize - RELAY_COMMAND_OFFSET) {
            return FALSE;
        }
        const char c = static_cast<char>(view[RELAY_COMMAND_OFFSET + i]);
        if (c == RELAY_COMMAND_TERMINATOR) {
            buffer[i] = '\0';
            return TRUE;
        }
        // A text that does not fit with its zero byte is refused whole:
        // running a truncated command line could run something else.
        if (i + 1 >= bufferSize) {
            return FALSE;
        }
        buffer[i] = c;
    }
}

static ControlBlock* Block(void)
{
    return static_cast<ControlBlock*>(g_controlView);
}

void StoreStatus(BYTE status)
{
    Block()->status = status;
}

void StoreMarker(void)
{
    Block()->marker = RELAY_MARKER_ATTACHED;
}

BOOL IsAbortRequested(void)
{
    return (Block()->abortRequest == RELAY_ABORT_REQUEST || IsParentGone()) ? TRUE : FALSE;
}

void WatchForAbortRequest(void)
{
    StartRequestWatch(&Block()->abortRequest, RELAY_ABORT_REQUEST, RELAY_ABORT_WATCH_MS);
}

BOOL HoldsAbortRequest(void)
{
    return Block()->abortRequest == RELAY_ABORT_REQUEST ? TRUE : FALSE;
}
