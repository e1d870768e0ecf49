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

// What CopyCommandText read of the command text.
struct CommandText {
    SIZE_T length;  // the bytes before the line feed; where none was read, the bytes read
    BOOL lineFeed;  // the text's line feed was read, inside the view and the buffer's reach
    DWORD checksum; // CRC-32 of the bytes read, the line feed included: where the
                    // record's checksum begins
};

// Copies the command text into `buffer` (`bufferSize` bytes, at least one)
// and ends it with a zero byte, reading each byte of the view once, in order:
// it stops at the first line feed, at the view's end (no byte at or beyond
// `viewSize` is read), or where the buffer is full. Writes nothing beyond the
// buffer. `text` says what was read; everything checked of the text (the
// record, the bound) is checked from the copy, so a parent that changes the
// text meanwhile changes nothing that runs. Returns FALSE where no line feed
// was read (the caller must not run whatever the buffer then holds).
BOOL CopyCommandText(const volatile BYTE* view, SIZE_T viewSize, char* buffer, SIZE_T bufferSize, CommandText* text);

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
