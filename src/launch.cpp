// The launch: the relay pipe, the command line and the child.
#include "control_block.h"
#include "relay.h"

void CreateRelayPipe(HANDLE* readEnd, HANDLE* writeEnd)
{
    SECURITY_ATTRIBUTES pipeAttributes;
    pipeAttributes.nLength = sizeof(pipeAttributes);
    pipeAttributes.lpSecurityDescriptor = NULL;
    pipeAttributes.bInheritHandle = TRUE;

    // Buffer size 0: the system's default.
    if (!CreatePipe(readEnd, writeEnd, &pipeAttributes, 0)) {
        // The channel is already taken, so the shutdown still ends its stream.
        StoreStatus(RELAY_STATUS_CHANNEL_FAILED);
        FailAndExit();
    }

    // The child gets the write end and nothing else of the run: a process it
    // starts with streams of its own must not hold the read end, or the pipe
    // could never break for a child left running after the relay has gone.
    // The result is not looked at: a read end left inheritable changes
    // nothing the relay reports.
    SetHandleInformation(*readEnd, HANDLE_FLAG_INHERIT, 0);
}

void TakeCommandText(char* commandLine)
{
    // The parent tells the relay nothing of the block's size; the system does.
    MEMORY_BASIC_INFORMATION region;
    SIZE_T viewSize = 0;
    if (VirtualQuery(g_controlView, &region, sizeof(region)) != 0) {
        viewSize = region.RegionSize;
    }

    // A command line without its line feed, or too long for the buffer, is
    // neither run nor cut short: the run ends as a failed launch.
    if (!CopyCommandText(static_cast<const volatile BYTE*>(g_controlView), viewSize, commandLine)) {
        StoreStatus(RELAY_STATUS_LAUNCH_FAILED);
        FailAndExit();
    }
}

void StartChild(char* commandLine, HANDLE writeEnd, PROCESS_INFORMATION* child)
{
    // 8. The child reads the relay's own standard input and writes both of its
    //    output streams into the relay pipe; nothing else is set.
    STARTUPINFOA startup;
    ZeroMemory(child, sizeof(*child));
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;

    // 9. Normal Ctrl+C handling for the relay itself; it installs no handler.
    SetConsoleCtrlHandler(NULL, FALSE);

    // 10. The child shares the relay's console, leads a new process group and
    //     inherits every inheritable handle, the environment and the directory.
    const BOOL started = CreateProcessA(NULL, commandLine, NULL, NULL, TRUE, CREATE_NEW_PROCESS_GROUP,
                                        NULL, NULL, &startup, child);

    // 11. Whatever happened, the relay keeps no write end: the pipe must report
    //     its end once the child and whatever it started have closed theirs.
    CloseHandle(writeEnd);

    // 12.
    if (!started) {
        StoreStatus(RELAY_STATUS_LAUNCH_FAILED);
        FailAndExit();
    }
}
