// How a child ended, a child started from a UTF-8 command line, and a child
// stopped, on Windows; and the mapping-name and block-fault services, which
// have nothing to do here.
#include "relay_platform.h"

// Windows takes a command line of at most 32767 characters, its terminating
// null character included; the buffer has room for one more, so that a text
// that is too long is told from one that fits.
#define WIDE_COMMAND_LINE_SIZE 32768
#define WIDE_COMMAND_LINE_LIMIT 32767

static WCHAR g_wideCommandLine[WIDE_COMMAND_LINE_SIZE];

DWORD ReadChildEnding(HANDLE process, DWORD* code)
{
    // The process's own state first: once it has ended, its exit code is
    // final, and STILL_ACTIVE (259) is a code it chose. Asked the other way
    // round, a child that ends between the two calls would read as 259.
    const DWORD state = WaitForSingleObject(process, 0);
    if (state == WAIT_TIMEOUT) {
        return CHILD_RUNNING;
    }
    if (state != WAIT_OBJECT_0 || !GetExitCodeProcess(process, code)) {
        return CHILD_UNKNOWN;
    }
    return CHILD_EXITED;
}

BOOL CreateProcessUtf8(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                       LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                       LPPROCESS_INFORMATION processInformation)
{
    // What the relay passes: the program named by the line, the relay's own
    // environment and directory, no desktop or title of its own.
    if (applicationName != NULL || environment != NULL || currentDirectory != NULL ||
        startupInfo->lpDesktop != NULL || startupInfo->lpTitle != NULL || startupInfo->lpReserved != NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int converted = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, commandLine, -1, g_wideCommandLine,
                                              WIDE_COMMAND_LINE_SIZE);
    if (converted == 0) {
        return FALSE; // ERROR_NO_UNICODE_TRANSLATION, or a line too long
    }
    // Wine cuts a line that is one character too long short without a word:
    // refused here, as Windows refuses it.
    if (converted > WIDE_COMMAND_LINE_LIMIT) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    // The two start-up records differ only in their strings, all absent here.
    STARTUPINFOEXW wide;
    ZeroMemory(&wide, sizeof(wide));
    wide.StartupInfo.cb = startupInfo->cb == sizeof(STARTUPINFOEXA) ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    wide.StartupInfo.dwX = startupInfo->dwX;
    wide.StartupInfo.dwY = startupInfo->dwY;
    wide.StartupInfo.dwXSize = startupInfo->dwXSize;
    wide.StartupInfo.dwYSize = startupInfo->dwYSize;
    wide.StartupInfo.dwXCountChars = startupInfo->dwXCountChars;
    wide.StartupInfo.dwYCountChars = startupInfo->dwYCountChars;
    wide.StartupInfo.dwFillAttribute = startupInfo->dwFillAttribute;
    wide.StartupInfo.dwFlags = startupInfo->dwFlags;
    wide.StartupInfo.wShowWindow = startupInfo->wShowWindow;
    wide.StartupInfo.hStdInput = startupInfo->hStdInput;
    wide.StartupInfo.hStdOutput = startupInfo->hStdOutput;
    wide.StartupInfo.hStdError = startupInfo->hStdError;
    if (startupInfo->cb == sizeof(STARTUPINFOEXA)) {
        wide.lpAttributeList = reinterpret_cast<LPSTARTUPINFOEXA>(startupInfo)->lpAttributeList;
    }
    return CreateProcessW(NULL, g_wideCommandLine, processAttributes, threadAttributes, inheritHandles,
                          creationFlags, NULL, NULL, &wide.StartupInfo, processInformation);
}

BOOL RemoveMappingName(LPCSTR name)
{
    // The name goes with the last handle on the object.
    (void)name;
    return TRUE;
}

BOOL GuardControlBlock(HANDLE channel, DWORD closingWriteMs, UINT exitCode)
{
    // A section cannot shrink while a view of it is mapped, nor can the file
    // behind one be cut short (SetEndOfFile fails with ERROR_USER_MAPPED_FILE):
    // the view the relay holds stays whole to the end of the run, and no
    // access to it faults. A POSIX shared-memory object can shrink.
    (void)channel;
    (void)closingWriteMs;
    (void)exitCode;
    return TRUE;
}

DWORD GetLastSystemError(void)
{
    return GetLastError();
}

DWORD ChooseInterruptSignal(DWORD abortSignal, BOOL hangUp)
{
    // A console knows one interrupt of each kind; the relay sends the Break.
    (void)abortSignal;
    (void)hangUp;
    return 0;
}

BOOL EndChildGroup(HANDLE process)
{
    // The relay holds a handle on its child alone; what the child started is
    // out of its reach (a job object of the parent's can end it all).
    return TerminateProcess(process, 1);
}
