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

// The command line as the child gets it. With a record it may be as long as
// the system takes one; a fixed buffer, as everything of the relay's. One byte
// more than the longest text that may run, so that a text one byte too long
// still has its line feed read, and its record told that nothing started.
static char g_commandLine[RELAY_COMMAND_TEXT_LIMIT + 2];

char* TakeCommandText(void)
{
    // The parent tells the relay nothing of the block's size; the system does.
    MEMORY_BASIC_INFORMATION region;
    SIZE_T viewSize = 0;
    if (VirtualQuery(g_controlView, &region, sizeof(region)) != 0) {
        viewSize = region.RegionSize;
    }
    return TakeCommandTextWithin(viewSize);
}

// Whether the text's line feed is the one inside a record's tag: the tag's
// bytes before its line feed end the text, where a record would begin. The
// parent's own line feed was missing as the relay read it (a parent that
// changes the text while the relay starts), and the text ran on into its
// record: no command line of a sound parent ends so.
static BOOL EndsInsideARecordTag(const char* text, SIZE_T length)
{
    SIZE_T before = 0;
    while (RELAY_RECORD_TAG[before] != RELAY_COMMAND_TERMINATOR) {
        ++before;
    }
    if (length < before || (RELAY_COMMAND_OFFSET + length - before) % RELAY_RECORD_ALIGNMENT != 0) {
        return FALSE;
    }
    for (SIZE_T i = 0; i < before; ++i) {
        if (text[length - before + i] != RELAY_RECORD_TAG[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

char* TakeCommandTextWithin(SIZE_T viewSize)
{
    // The text is read from the block once, up to the longest any block may
    // have: the record lies after the copy's line feed and is checked against
    // the copy, and only once it is known whether there is one is the text's
    // bound known. What the parent writes into the text afterwards changes
    // nothing that runs. A parent of the original block keeps its bound of
    // 1999 bytes, and nothing beyond the line feed is read for it but the
    // look for a record.
    CommandText text;
    const BOOL copied =
        CopyCommandText(static_cast<const volatile BYTE*>(g_controlView), viewSize, g_commandLine, sizeof(g_commandLine), &text);
    TakeExtensionRecord(viewSize, &text);
    SIZE_T bound = RELAY_COMMAND_BUFFER_SIZE - 1;
    if (g_record != NULL) {
        bound = HasRecordFlag(RELAY_FLAG_UTF8_COMMAND) ? RELAY_COMMAND_TEXT_LIMIT : RELAY_RECORD_COMMAND_LIMIT;
    }

    // A command line without its line feed, or too long for the protocol the
    // block speaks, is neither run nor cut short: the run ends as a failed
    // launch.
    if (!copied || text.length > bound) {
        return NULL;
    }
    //    A text that runs on into a record is none the record vouched for,
    //    however short.
    if (g_record == NULL && EndsInsideARecordTag(g_commandLine, text.length)) {
        return NULL;
    }
    return g_commandLine;
}

// Whether the relay's standard input names a handle the relay can give away:
// an open one, and none of the relay's own. A parent that passed a stale
// value (a handle it did not make inheritable, or none at all) leaves a number
// that the relay's own handles, taken since, may have come to carry.
static BOOL IsOwnInputUsable(HANDLE ownInput, HANDLE readEnd, HANDLE writeEnd)
{
    DWORD flags = 0;
    return (ownInput != NULL && ownInput != INVALID_HANDLE_VALUE && ownInput != g_controlMapping &&
            ownInput != g_outputChannel && ownInput != readEnd && ownInput != writeEnd &&
            GetHandleInformation(ownInput, &flags))
               ? TRUE
               : FALSE;
}

// The standard input the child is to get: the relay's own where it can be
// inherited, an inheritable copy of it where it cannot, and the null device
// where the relay has none it can give. NULL only where not even that opens.
static HANDLE TakeChildInput(HANDLE ownInput, BOOL usable)
{
    DWORD flags = 0;
    if (usable && GetHandleInformation(ownInput, &flags)) {
        if (flags & HANDLE_FLAG_INHERIT) {
            return ownInput;
        }
        HANDLE copy = NULL;
        if (DuplicateHandle(GetCurrentProcess(), ownInput, GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
            return copy;
        }
    }
    SECURITY_ATTRIBUTES inheritable;
    inheritable.nLength = sizeof(inheritable);
    inheritable.lpSecurityDescriptor = NULL;
    inheritable.bInheritHandle = TRUE;
    HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                             0, NULL);
    return nul == INVALID_HANDLE_VALUE ? NULL : nul;
}

// Before Windows 8 a console handle is no object of the handle table but a
// pseudo-handle with its two low bits set, which the console itself gives to
// a child that shares it; a list of handles to inherit must not name one.
static BOOL IsConsolePseudoHandle(HANDLE handle)
{
    return (reinterpret_cast<DWORD_PTR>(handle) & 3u) == 3u ? TRUE : FALSE;
}

// Names the handles the child is to inherit, and no other: without the list a
// child inherits every inheritable handle of the relay, the parent's standard
// streams among them, and a command left running could keep a host reading
// them waiting. The list must hold distinct, valid, inheritable handles.
// Returns FALSE where no list can be made; the child then inherits as before.
static BOOL ListInheritedHandles(STARTUPINFOEXA* startup, DWORD_PTR* storage, HANDLE* handles, SIZE_T count)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    if (size == 0 || size > RELAY_ATTRIBUTE_LIST_WORDS * sizeof(DWORD_PTR)) {
        return FALSE;
    }
    startup->lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage);
    if (!InitializeProcThreadAttributeList(startup->lpAttributeList, 1, 0, &size)) {
        startup->lpAttributeList = NULL;
        return FALSE;
    }
    if (!UpdateProcThreadAttribute(startup->lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), NULL, NULL)) {
        DeleteProcThreadAttributeList(startup->lpAttributeList);
        startup->lpAttributeList = NULL;
        return FALSE;
    }
    return TRUE;
}

void StartChild(char* commandLine, HANDLE readEnd, HANDLE writeEnd, PROCESS_INFORMATION* child)
{
    // 8. The child reads the relay's standard input and writes both of its
    //    output streams into the relay pipe; it inherits those handles and
    //    nothing else of the relay's.
    const HANDLE ownInput = GetStdHandle(STD_INPUT_HANDLE);
    const BOOL ownInputUsable = IsOwnInputUsable(ownInput, readEnd, writeEnd);
    const HANDLE input = TakeChildInput(ownInput, ownInputUsable);
    HANDLE inherited[2];
    SIZE_T inheritedCount = 0;
    if (input != NULL && !IsConsolePseudoHandle(input)) {
        inherited[inheritedCount++] = input;
    }
    inherited[inheritedCount++] = writeEnd;
    STARTUPINFOEXA startup;
    DWORD_PTR listStorage[RELAY_ATTRIBUTE_LIST_WORDS];
    ZeroMemory(child, sizeof(*child));
    ZeroMemory(&startup, sizeof(startup));
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = writeEnd;
    startup.StartupInfo.hStdError = writeEnd;
    DWORD creationFlags = CREATE_NEW_PROCESS_GROUP;
    startup.StartupInfo.cb = sizeof(startup.StartupInfo);
    if (ListInheritedHandles(&startup, listStorage, inherited, inheritedCount)) {
        creationFlags |= EXTENDED_STARTUPINFO_PRESENT;
        startup.StartupInfo.cb = sizeof(startup);
    }

    // 9. Normal Ctrl+C handling for the relay itself; it installs no handler.
    SetConsoleCtrlHandler(NULL, FALSE);

    // 10. The child shares the relay's console, leads a new process group and
    //     inherits the handles above, the environment and the directory.
    //     A command line in UTF-8 is passed on as such; on Windows one that
    //     is not UTF-8 is not started.
    const BOOL started = HasRecordFlag(RELAY_FLAG_UTF8_COMMAND)
                             ? CreateProcessUtf8(NULL, commandLine, NULL, NULL, TRUE, creationFlags, NULL, NULL,
                                                 &startup.StartupInfo, child)
                             : CreateProcessA(NULL, commandLine, NULL, NULL, TRUE, creationFlags, NULL, NULL,
                                              &startup.StartupInfo, child);
    // The system's reason, before anything below can overwrite it.
    const DWORD startError = started ? 0 : GetLastSystemError();
    if (startup.lpAttributeList != NULL) {
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    }

    // 11. Whatever happened, the relay keeps no write end: the pipe must report
    //     its end once the child and whatever it started have closed theirs.
    //     Nor does it keep the child's standard input: a child that closes it
    //     must show the parent a broken pipe, not a reader that never reads.
    CloseHandle(writeEnd);
    if (input != NULL) {
        CloseHandle(input);
    }
    if (ownInputUsable && ownInput != input) {
        CloseHandle(ownInput);
    }
    SetStdHandle(STD_INPUT_HANDLE, NULL);

    // 12.
    if (!started) {
        StoreCommandNotStarted(startError);
        StoreStatus(RELAY_STATUS_LAUNCH_FAILED);
        FailAndExit();
    }
    StoreCommandStart(child);
}
