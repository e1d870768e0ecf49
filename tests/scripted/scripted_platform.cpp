#include "scripted_platform.h"

#include <cstdio>
#include <cstring>

#include "relay.h"

namespace scripted {
namespace {

// Carries the exit code from ExitProcess up to runRelay, so that the run ends while the test
// process lives on.
struct Exit {
    UINT code;
};

HANDLE fake(INT_PTR value)
{
    return reinterpret_cast<HANDLE>(value);
}

// The tests use these numbers too: 0x202 is also pipeWriteEnd in the header, and the stale-input
// test spells out 0x100, 0x201 and 0x202. Change them together.
const HANDLE mappingHandle = fake(0x100);
const HANDLE pipeRead = fake(0x201);
const HANDLE pipeWrite = fake(0x202);
const HANDLE processHandle = fake(0x300);
const HANDLE inputHandle = fake(standardInput);
const HANDLE nulHandle = fake(nullDevice);

// The expected logs are compared with these words exactly. An unknown value is printed in decimal,
// so 0x500 gives "handle 1280".
std::string name(HANDLE handle)
{
    if (handle == NULL) return "NULL";
    if (handle == mappingHandle) return "mapping";
    if (handle == pipeRead) return "pipe read end";
    if (handle == pipeWrite) return "pipe write end";
    if (handle == processHandle) return "process";
    if (handle == inputHandle) return "standard input";
    if (handle == nulHandle) return "NUL";
    if (handle == fake(channelHandle)) return "channel";
    return "handle " + std::to_string(reinterpret_cast<INT_PTR>(handle));
}

// These three live outside the Script, so assigning a fresh Script leaves them as they are.
bool g_mapped = false;
bool g_watching = false;
DWORD g_lastError = 0;

void record(const std::string& call)
{
    Script& s = script();
    char status[16];
    if (g_mapped && !s.block.empty()) {
        // Without the cast a status of 0xFF could be a negative char and print as FFFFFFFF instead
        // of FF.
        std::snprintf(status, sizeof status, "%02X", static_cast<unsigned char>(s.block[0]));
    } else {
        std::snprintf(status, sizeof status, "--");
    }
    s.log.push_back(call + " [status " + status + "]");
}

} // namespace

Script& script()
{
    static Script current;
    return current;
}

DWORD runRelay(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words = {"relay"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers are taken only once words is complete: a vector that grows may move its
    // strings, and short ones keep their characters inside themselves.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // What a run remembers of its channel lives as long as its process: each
    // run here starts afresh, as a relay's process does.
    g_streamCut = FALSE;
    g_channelGivenUp = FALSE;
    g_bytesLost = FALSE;
    try {
        return static_cast<DWORD>(RunRelay(static_cast<int>(words.size()), argv.data()));
    } catch (const Exit& exit) {
        return exit.code;
    }
}

} // namespace scripted

using scripted::record;
using scripted::script;

void PlatformZeroMemory(void* destination, SIZE_T length)
{
    std::memset(destination, 0, length);
}

HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR name)
{
    // Recorded before the script decides the outcome, so a call that fails is in the log as well.
    record(std::string("OpenFileMappingA ") + name);
    return script().openFails ? NULL : scripted::mappingHandle;
}

LPVOID MapViewOfFile(HANDLE, DWORD, DWORD, DWORD, SIZE_T)
{
    record("MapViewOfFile");
    if (script().mapFails) {
        return NULL;
    }
    scripted::g_mapped = true;
    // The relay gets the block's own buffer, so its status shows in script().block at once. The
    // string must not be resized while a run holds this view.
    return script().block.data();
}

BOOL UnmapViewOfFile(LPCVOID)
{
    // Recorded while the view still counts as mapped, so the entry shows the last status; with the
    // flag cleared first it would read "--".
    record("UnmapViewOfFile");
    scripted::g_mapped = false;
    return TRUE;
}

SIZE_T VirtualQuery(LPCVOID, PMEMORY_BASIC_INFORMATION buffer, SIZE_T)
{
    std::memset(buffer, 0, sizeof(*buffer));
    buffer->RegionSize = script().block.size();
    return sizeof(*buffer);
}

BOOL CloseHandle(HANDLE handle)
{
    record("CloseHandle " + scripted::name(handle));
    return TRUE;
}

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD)
{
    record(std::string("CreatePipe") + (attributes->bInheritHandle ? " inheritable" : ""));
    if (script().pipeFails) {
        return FALSE;
    }
    *readPipe = scripted::pipeRead;
    *writePipe = scripted::pipeWrite;
    return TRUE;
}

HANDLE GetStdHandle(DWORD which)
{
    if (which != STD_INPUT_HANDLE) {
        return NULL;
    }
    // A stale value wins over noStandardInput; 0 means that none is set. With 0x201 the relay is
    // handed the number of its own pipe read end.
    if (script().standardInputIs != 0) {
        return scripted::fake(script().standardInputIs);
    }
    return script().noStandardInput ? NULL : scripted::inputHandle;
}

BOOL SetStdHandle(DWORD which, HANDLE handle)
{
    record(std::string("SetStdHandle ") + (which == STD_INPUT_HANDLE ? "input " : "? ") + scripted::name(handle));
    return TRUE;
}

BOOL GetHandleInformation(HANDLE, LPDWORD flags)
{
    *flags = HANDLE_FLAG_INHERIT;
    return TRUE;
}

BOOL DuplicateHandle(HANDLE, HANDLE, HANDLE, PHANDLE, DWORD, BOOL, DWORD)
{
    // The tests' full sequences hold no such entry, so a relay that came to duplicate a handle
    // would fail them.
    record("DuplicateHandle");
    return FALSE;
}

HANDLE GetCurrentProcess(void)
{
    return INVALID_HANDLE_VALUE;
}

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    record(std::string("CreateFileA ") + name);
    return scripted::nulHandle;
}

BOOL PeekNamedPipe(HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD available, LPDWORD)
{
    *available = 0;
    return TRUE;
}

DWORD GetConsoleProcessList(LPDWORD list, DWORD count)
{
    if (script().noConsole) {
        return 0;
    }
    const bool attached = script().waitedMs >= script().attachesAfterMs;
    // Both slots are filled even before the child is attached; the returned count of 1 tells the
    // caller that the second does not count yet. 4242 must stay the process id that CreateProcessA
    // gives.
    if (count >= 2) {
        list[0] = 1000;
        list[1] = 4242;
    }
    return attached ? 2 : 1;
}

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD, DWORD, PSIZE_T size)
{
    // The first of the usual two calls: with no list it only gives the size to allocate, and
    // returns FALSE although nothing went wrong.
    if (list == NULL) {
        *size = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
        return FALSE;
    }
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD, DWORD_PTR, LPVOID value, SIZE_T size,
                               LPVOID, PSIZE_T)
{
    // Only the pointer is kept, so the caller's handle array must live until CreateProcessA has
    // read it.
    list->handles = static_cast<const HANDLE*>(value);
    list->handleBytes = size;
    return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list)
{
    list->handles = NULL;
}

BOOL CreateProcessA(LPCSTR, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD flags,
                    LPVOID, LPCSTR, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION processInformation)
{
    record("CreateProcessA");
    script().commandLine = commandLine;
    // The flag is what shows that startup is the head of a STARTUPINFOEXA; without it there is no
    // attribute list to read.
    if (flags & EXTENDED_STARTUPINFO_PRESENT) {
        const PROC_THREAD_ATTRIBUTE_LIST* list = reinterpret_cast<STARTUPINFOEXA*>(startup)->lpAttributeList;
        // The list's size is in bytes: 16 bytes are two handles of eight. It is copied before
        // processFails is looked at, so a failed start leaves it to the test too.
        script().inherited.assign(list->handles, list->handles + list->handleBytes / sizeof(HANDLE));
    }
    if (script().processFails) {
        return FALSE;
    }
    processInformation->hProcess = scripted::processHandle;
    processInformation->dwProcessId = 4242;
    return TRUE;
}

// Time passes only in the waits: the child ends once the relay has waited
// endsAfterMs on it since the interrupt (or since the start, without one).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    // Waits on the process are not recorded, so the expected sequences do not depend on how many
    // the relay makes.
    if (handle != scripted::processHandle) {
        record("WaitForSingleObject " + scripted::name(handle));
        return WAIT_OBJECT_0;
    }
    scripted::Script& s = script();
    if (s.waitedMs >= s.endsAfterMs) {
        return WAIT_OBJECT_0;
    }
    // A wait takes no longer than the child has left. With endsAfterMs 450, waits of 200 ms take
    // 200, 200 and 50, and the third reports the end; with 2001, ten of them reach 2000 and still
    // time out. The check above keeps the subtraction from wrapping.
    const DWORD step = s.endsAfterMs - s.waitedMs < milliseconds ? s.endsAfterMs - s.waitedMs : milliseconds;
    s.waitedMs += step;
    return s.waitedMs >= s.endsAfterMs ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void ExitProcess(UINT exitCode)
{
    record("ExitProcess");
    // Like the real call, this does not return to the relay. The exception has to pass through
    // RunRelay uncaught.
    throw scripted::Exit{exitCode};
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE, BOOL)
{
    return TRUE;
}

BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD group)
{
    record("GenerateConsoleCtrlEvent " + std::to_string(ctrlEvent) + " " + std::to_string(group) + " after " +
           std::to_string(script().waitedMs) + " ms");
    // Makes the child's time count from the interrupt: sent at 300 ms with endsAfterMs 100000, it
    // moves the end to 100300. Each further interrupt would move it again.
    script().endsAfterMs += script().waitedMs;
    return TRUE;
}

BOOL ReadFile(HANDLE, LPVOID buffer, DWORD, LPDWORD bytesRead, LPOVERLAPPED)
{
    std::deque<scripted::Read>& reads = script().reads;
    if (reads.empty()) {
        *bytesRead = 0;
        scripted::g_lastError = ERROR_BROKEN_PIPE;
        return FALSE;
    }
    // Copied, because pop_front destroys the element that a reference would point to.
    const scripted::Read next = reads.front();
    reads.pop_front();
    *bytesRead = next.count;
    scripted::g_lastError = next.error;
    // Non-empty bytes override count and are copied whole, so a scripted piece must fit the buffer
    // the relay passes. A count of 0 leaves the buffer untouched.
    if (!next.bytes.empty()) {
        *bytesRead = static_cast<DWORD>(next.bytes.size());
        std::memcpy(buffer, next.bytes.data(), next.bytes.size());
    } else if (next.count == 1) {
        *static_cast<BYTE*>(buffer) = next.byte;
    }
    return next.ok;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED)
{
    const char* bytes = static_cast<const char*>(buffer);
    // While entries are left, any write to the channel uses one up, the closing zero byte
    // included, and it is then logged by its size and not as a zero byte.
    if (file == scripted::fake(scripted::channelHandle) && !script().writes.empty()) {
        const scripted::Write next = script().writes.front();
        script().writes.pop_front();
        // Write{4} against ten bytes takes 4; Write{100} against the remaining six takes 6.
        const DWORD taken = next.takes < bytesToWrite ? next.takes : bytesToWrite;
        script().channel.append(bytes, taken);
        record("WriteFile channel " + std::to_string(taken) + " of " + std::to_string(bytesToWrite) +
               (next.givesWay ? " gives way" : "") + (next.error != 0 ? " fails" : ""));
        // The request lands after the bytes have gone and before the relay sees the result. The
        // block needs at least three bytes.
        if (next.request) {
            script().block[2] = 'x';
        }
        *bytesWritten = taken;
        // A failed write still reports what it took: Write{3, true} gives 3 bytes and FALSE. With
        // takes and error both 0 it succeeds with nothing written.
        scripted::g_lastError = next.givesWay ? ERROR_OPERATION_ABORTED : next.error;
        return (next.givesWay || next.error != 0) ? FALSE : TRUE;
    }
    if (file == scripted::fake(scripted::channelHandle)) {
        script().channel.append(bytes, bytesToWrite);
    }
    // Other unscripted writes stay out of the log, which is why an ordinary run shows its closing
    // zero byte but not its output.
    if (bytesToWrite == 1 && bytes[0] == '\0') {
        record("WriteFile " + scripted::name(file) + " zero byte");
    }
    *bytesWritten = bytesToWrite;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file)
{
    record("FlushFileBuffers " + scripted::name(file));
    return TRUE;
}

// The clock moves only as the relay waits.
DWORD GetTickCount(void)
{
    return script().waitedMs;
}

DWORD GetLastError(void)
{
    return scripted::g_lastError;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags)
{
    // Only clearing the inherit flag earns the expected words; any other change is logged with a
    // question mark and matches no sequence.
    record("SetHandleInformation " + scripted::name(object) + (mask == HANDLE_FLAG_INHERIT && flags == 0 ? " not inheritable" : " ?"));
    return TRUE;
}

// The watch is not run: a read that gave way to it is scripted as a read that
// fails with ERROR_OPERATION_ABORTED.
BOOL RemoveMappingName(LPCSTR name)
{
    record(std::string("RemoveMappingName ") + name);
    return TRUE;
}

BOOL WatchParent(DWORD_PTR)
{
    return FALSE;
}

BOOL StartRequestWatch(const volatile BYTE*, BYTE request, DWORD intervalMs)
{
    // Recorded even where the script then makes the start fail.
    record("StartRequestWatch " + std::string(1, static_cast<char>(request)) + " " + std::to_string(intervalMs) + " ms");
    scripted::g_watching = !script().watchFails;
    return scripted::g_watching ? TRUE : FALSE;
}

void StopRequestWatch(void)
{
    // A stop with no watch running, or a second stop, leaves no entry.
    if (scripted::g_watching) {
        record("StopRequestWatch");
        scripted::g_watching = false;
    }
}

BOOL IsParentGone(void)
{
    return FALSE;
}

BOOL LookAtParent(void)
{
    return FALSE;
}

DWORD GetLastSystemError(void)
{
    return scripted::g_lastError;
}

// Not recorded: the scripts' sequences show the interrupt as it is sent.
DWORD ChooseInterruptSignal(DWORD, BOOL)
{
    return 0;
}

BOOL EndChildGroup(HANDLE process)
{
    // Only leaves its entry: endsAfterMs is unchanged, so a later wait on the process can still
    // time out.
    record("EndChildGroup " + scripted::name(process));
    return TRUE;
}

DWORD ReadChildEnding(HANDLE process, DWORD* code)
{
    record("ReadChildEnding " + scripted::name(process));
    *code = 0;
    return CHILD_EXITED;
}

BOOL CreateProcessUtf8(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                       LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                       LPPROCESS_INFORMATION processInformation)
{
    // Goes through the fake above, so the log entry reads CreateProcessA, the name the tests look
    // for.
    return CreateProcessA(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                          creationFlags, environment, currentDirectory, startupInfo, processInformation);
}

BOOL GuardControlBlock(HANDLE, DWORD, UINT)
{
    // The scripted block is the test's own memory, which cannot shrink.
    return TRUE;
}
