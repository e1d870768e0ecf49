// The control block: the one piece of memory that the parent program and the
// relay share. The parent creates the mapping object, writes the command line
// into it and may ask for an abort; the relay marks it once attached and stores
// the outcome at the end. Every access is a plain single-byte load or store.
#ifndef RELAY_CONTROL_BLOCK_H
#define RELAY_CONTROL_BLOCK_H

#include "relay/protocol.h"
#include "relay_platform.h"

// Byte layout from the start of the mapped view. The command text follows the
// three fixed bytes and runs up to its first line feed. There is no header and
// no length: the view's own extent is the only bound.
struct ControlBlock {
    volatile BYTE status;       // written by the relay
    volatile BYTE marker;       // written by the relay
    volatile BYTE abortRequest; // written by the parent program
};

// Copies the command text into `buffer` (`bufferSize` bytes: with a record
// RELAY_COMMAND_TEXT_LIMIT and its zero byte, else RELAY_COMMAND_BUFFER_SIZE)
// and ends it with a zero byte. Reads no byte at or beyond `viewSize` and
// writes nothing beyond the buffer. A text with no line feed inside the view,
// or one that leaves no room for its zero byte, is not copied: returns FALSE,
// and the caller must not run whatever the buffer then holds.
BOOL CopyCommandText(const volatile BYTE* view, SIZE_T viewSize, char* buffer, SIZE_T bufferSize);

void StoreStatus(BYTE status);
void StoreMarker(void);
// The byte holds the request, or the parent's end counts as one and it has ended.
BOOL IsAbortRequested(void);
// The byte holds the request (whatever the parent's end says).
BOOL HoldsAbortRequest(void);
// Starts the platform's watch on the abort request (see StartRequestWatch),
// and on the parent where the record asks for that.
void WatchForAbortRequest(void);

#endif
