// The extension record: what a parent that asks for more puts after the
// command text, and the slots the relay fills in it. Without a record the
// relay reads nothing beyond the line feed and writes nothing but the status
// and the marker.
#include "control_block.h"
#include "relay.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the record's slots are stored in the machine's byte order, which must be little-endian"
#endif

static DWORD ReadLittleEndian(const volatile BYTE* bytes, int count)
{
    DWORD value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The checksum as the parent made it: over the command text through its line
// feed (`textChecksum`, as the copy read it), then over the record with the
// checksum's own field taken as zero: the fields the relay goes by as it read
// them (`fields`), then whatever a later version adds after them (`later`,
// read here once and used for nothing else).
static DWORD RecordChecksum(DWORD textChecksum, const BYTE* fields, const volatile BYTE* later, DWORD length)
{
    static const BYTE zero[4] = {0, 0, 0, 0};
    unsigned long crc = RelayChecksum(textChecksum, fields, RELAY_RECORD_CHECKSUM_OFFSET);
    crc = RelayChecksum(crc, zero, sizeof(zero));
    crc = RelayChecksum(crc, fields + RELAY_RECORD_CHECKSUM_OFFSET + 4,
                        RELAY_RECORD_SIZE - (RELAY_RECORD_CHECKSUM_OFFSET + 4));
    crc = RelayChecksum(crc, later, length - RELAY_RECORD_SIZE);
    return static_cast<DWORD>(crc);
}

// Where a record would start after a command text of `textSize` bytes
// (line feed included), or 0 where none fits in the view.
static SIZE_T RecordOffset(SIZE_T textSize, SIZE_T viewSize)
{
    const SIZE_T afterText = RELAY_COMMAND_OFFSET + textSize;
    const SIZE_T offset = (afterText + RELAY_RECORD_ALIGNMENT - 1) / RELAY_RECORD_ALIGNMENT * RELAY_RECORD_ALIGNMENT;
    return (offset < viewSize && viewSize - offset >= RELAY_RECORD_SIZE) ? offset : 0;
}

void TakeExtensionRecord(SIZE_T viewSize, const CommandText* text)
{
    // The record follows the line feed that the copy read, wherever the
    // parent's text has one now.
    if (!text->lineFeed) {
        return;
    }
    const SIZE_T offset = RecordOffset(text->length + 1, viewSize);
    if (offset == 0) {
        return;
    }
    volatile BYTE* record = static_cast<volatile BYTE*>(g_controlView) + offset;
    // Every field the relay goes by is read once, and checked and used as
    // read: a parent that changes one meanwhile gets the record refused or
    // taken as the checksum covered it, never a mixture.
    BYTE fields[RELAY_RECORD_SIZE];
    for (SIZE_T i = 0; i < RELAY_RECORD_SIZE; ++i) {
        fields[i] = record[i];
    }
    for (SIZE_T i = 0; i < RELAY_RECORD_TAG_SIZE; ++i) {
        if (fields[i] != static_cast<BYTE>(RELAY_RECORD_TAG[i])) {
            return;
        }
    }
    const DWORD version = ReadLittleEndian(fields + RELAY_RECORD_VERSION_OFFSET, 2);
    const DWORD length = ReadLittleEndian(fields + RELAY_RECORD_LENGTH_OFFSET, 2);
    if (version < RELAY_RECORD_VERSION || length < RELAY_RECORD_SIZE || length > viewSize - offset) {
        return;
    }
    if (ReadLittleEndian(fields + RELAY_RECORD_CHECKSUM_OFFSET, 4) !=
        RecordChecksum(text->checksum, fields, record + RELAY_RECORD_SIZE, length)) {
        return;
    }
    g_record = record;
    g_recordFlags = ReadLittleEndian(fields + RELAY_RECORD_FLAGS_OFFSET, 4);
    // The signal as the parent asked for it at the start; a parent may ask
    // for another one later, with its request (see ReadAbortSignal).
    g_abortSignal = ReadLittleEndian(fields + RELAY_RECORD_ABORT_SIGNAL_OFFSET, 4);
    // A parent's identity that does not fit this relay's word names no parent.
    const DWORD parentLow = ReadLittleEndian(fields + RELAY_RECORD_PARENT_OFFSET, 4);
    const DWORD parentHigh = ReadLittleEndian(fields + RELAY_RECORD_PARENT_OFFSET + 4, 4);
    if ((g_recordFlags & RELAY_FLAG_PARENT_GONE_ABORTS) && parentHigh == 0) {
        // Where the value names no parent, the run goes on without the watch.
        WatchParent(static_cast<DWORD_PTR>(parentLow));
    }
}

void ReadAbortSignal(void)
{
    // Once the relay has taken the record, the checksum is behind it, and the
    // parent may write the field again before its request: the signal that
    // goes is the one asked for with the request (a stop that relay-run got
    // as TERM goes on as TERM). The field comes before the request in the
    // parent's order of stores.
    if (g_record == NULL) {
        return;
    }
    MemoryBarrier();
    g_abortSignal = ReadLittleEndian(g_record + RELAY_RECORD_ABORT_SIGNAL_OFFSET, 4);
}

BOOL HasRecordFlag(DWORD flag)
{
    return (g_record != NULL && (g_recordFlags & flag) != 0) ? TRUE : FALSE;
}

// A slot is an aligned 32-bit word, stored whole.
static void StoreSlot(DWORD offset, DWORD value)
{
    *reinterpret_cast<volatile DWORD*>(g_record + offset) = value;
}

void StoreCommandStart(const PROCESS_INFORMATION* child)
{
    if (g_record == NULL) {
        return;
    }
    // The child leads a process group of its own, which its process id names.
    StoreSlot(RELAY_RECORD_PROCESS_GROUP_OFFSET, child->dwProcessId);
    MemoryBarrier();
    StoreSlot(RELAY_RECORD_PROCESS_ID_OFFSET, child->dwProcessId);
}

BOOL StoreCommandEnding(PROCESS_INFORMATION* child, DWORD waitMs)
{
    if (g_record == NULL) {
        return FALSE;
    }
    // A child whose output has just ended is usually a moment from its end.
    if (waitMs > 0) {
        WaitForSingleObject(child->hProcess, waitMs);
    }
    DWORD code = 0;
    DWORD state = RELAY_COMMAND_UNKNOWN;
    switch (ReadChildEnding(child->hProcess, &code)) {
    case CHILD_RUNNING:
        state = RELAY_COMMAND_RUNNING;
        code = 0;
        break;
    case CHILD_EXITED:
        state = RELAY_COMMAND_EXITED;
        break;
    case CHILD_SIGNALLED:
        state = RELAY_COMMAND_SIGNALLED;
        break;
    default:
        code = 0;
        break;
    }
    StoreSlot(RELAY_RECORD_CODE_OFFSET, code);
    StoreSlot(RELAY_RECORD_STATE_OFFSET, state);
    // The slots before the status: a parent that sees the status sees them.
    MemoryBarrier();
    return (state == RELAY_COMMAND_EXITED || state == RELAY_COMMAND_SIGNALLED) ? TRUE : FALSE;
}

void StoreCommandNotStarted(DWORD error)
{
    if (g_record == NULL) {
        return;
    }
    // Also marks the record as used: its checksum no longer holds.
    StoreSlot(RELAY_RECORD_CODE_OFFSET, error);
    StoreSlot(RELAY_RECORD_STATE_OFFSET, RELAY_COMMAND_NOT_STARTED);
    MemoryBarrier();
}
