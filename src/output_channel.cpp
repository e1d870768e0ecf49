// The output channel: a writable handle inherited from the parent, named by the
// relay's second argument in decimal.
#include "control_block.h"
#include "relay.h"

static BOOL IsAtoiSpace(char c)
{
    return (c == ' ' || (c >= '\t' && c <= '\r')) ? TRUE : FALSE;
}

// Reads the argument the way atoi does: leading white space, one optional sign,
// then decimal digits up to the first other character; no digits read as 0.
// Unlike atoi an overflow is defined: the value wraps modulo 2 to the power 32
// and the result is that 32-bit value, read as signed.
LONG ReadHandleArgument(const char* text)
{
    while (IsAtoiSpace(*text)) {
        ++text;
    }
    BOOL negative = FALSE;
    if (*text == '+' || *text == '-') {
        negative = (*text == '-') ? TRUE : FALSE;
        ++text;
    }
    DWORD value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10u + static_cast<DWORD>(*text - '0');
        ++text;
    }
    if (negative) {
        value = 0u - value;
    }
    if (value <= 0x7FFFFFFFu) {
        return static_cast<LONG>(value);
    }
    return -static_cast<LONG>(~value) - 1;
}

void TakeOutputChannel(const char* argument)
{
    const LONG value = ReadHandleArgument(argument);
    // A handle is a pointer-sized value; a 32-bit handle value widens with its
    // sign, the way the system widens handles that cross between 32 and 64 bits.
    g_outputChannel = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(value));

    // Zero is the one value refused. There is no channel to end, so no zero
    // byte goes out.
    if (g_outputChannel == NULL) {
        StoreStatus(RELAY_STATUS_CHANNEL_FAILED);
        FailAndExit();
    }

    // A number that names no handle the parent passed makes every write fail.
    // The relay must then never write to that number: a handle it opens itself
    // (the block's, now; the pipe's later) may come to carry it, and the
    // child's bytes would land in the relay's own objects. The channel becomes
    // the null device opened for reading, which refuses every write.
    DWORD flags = 0;
    if (g_outputChannel == g_controlMapping || !GetHandleInformation(g_outputChannel, &flags)) {
        g_outputChannel = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                      0, NULL);
        if (g_outputChannel == INVALID_HANDLE_VALUE) {
            g_outputChannel = NULL;
            StoreStatus(RELAY_STATUS_CHANNEL_FAILED);
            FailAndExit();
        }
    }

    // The channel is the relay's, not the child's: a child holding it could
    // keep the parent's stream open after the relay has ended. Not looked at.
    SetHandleInformation(g_outputChannel, HANDLE_FLAG_INHERIT, 0);
}

void GiveUpTheChannel(DWORD error)
{
    g_channelGivenUp = TRUE;
    // A reader that closed its end chose to take no more: what it did not
    // take was not lost on the way (Windows says so with ERROR_NO_DATA, or
    // ERROR_BROKEN_PIPE, as POSIX's EPIPE reads). Every other failure lost
    // bytes that the parent still waits for.
    if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA) {
        g_bytesLost = TRUE;
    }
}
