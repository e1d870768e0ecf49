#include "control_block.h"

#include "relay.h"

BOOL CopyCommandText(const volatile BYTE* view, SIZE_T viewSize, char* buffer, SIZE_T bufferSize, CommandText* text)
{
    text->length = 0;
    text->lineFeed = FALSE;
    text->checksum = 0;
    unsigned long crc = 0;
    for (SIZE_T i = 0;; ++i) {
        // The parent may have left no line feed at all: stop at the view's end
        // rather than read past it into whatever memory follows.
        if (viewSize <= RELAY_COMMAND_OFFSET || i >= viewSize - RELAY_COMMAND_OFFSET) {
            text->length = i;
            text->checksum = static_cast<DWORD>(crc);
            return FALSE;
        }
        // Read once: the byte that is checked is the byte that is copied.
        const BYTE c = view[RELAY_COMMAND_OFFSET + i];
        crc = RelayChecksum(crc, &c, 1);
        if (c == RELAY_COMMAND_TERMINATOR) {
            buffer[i] = '\0';
            text->length = i;
            text->lineFeed = TRUE;
            text->checksum = static_cast<DWORD>(crc);
            return TRUE;
        }
        // No room for this byte and the zero byte: the text is refused whole
        // (run cut short it could run something else), and its line feed is
        // not looked for.
        if (i + 1 >= bufferSize) {
            text->length = i + 1;
            text->checksum = static_cast<DWORD>(crc);
            return FALSE;
        }
        buffer[i] = static_cast<char>(c);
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
