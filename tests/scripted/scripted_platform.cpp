#include "scripted_platform.h"

#include <cstdio>
#include <cstring>

int RunScriptedRelay(int argc, char* argv[]);

namespace scripted {
namespace {

struct Exit {
    UINT code;
};

HANDLE fake(INT_PTR value)
{
    return reinterpret_cast<HANDLE>(value);
}

const HANDLE mappingHandle = fake(0x100);
const HANDLE pipeRead = fake(0x201);
const HANDLE pipeWrite = fake(0x202);
const HANDLE processHandle = fake(0x300);
const HANDLE watchThread = fake(0x400);
const HANDLE relayThread = fake(0x401);
const HANDLE watchStop = fake(0x500);

std::string name(HANDLE handle)
{
    if (handle == mappingHandle) return "mapping";
    if (handle == pipeRead) return "pipe read end";
    if (handle == pipeWrite) return "pipe write end";
    if (handle == processHandle) return "process";
    if (handle == watchThread) return "abort watch";
    if (handle == relayThread) return "relay thread";
    if (handle == watchStop) return "watch stop";
    if (handle == fake(channelHandle)) return "channel";
    return "handle " + std::to_string(reinterpret_cast<INT_PTR>(handle));
}

bool g_mapped = false;
DWORD g_lastError = 0;

void record(const std::string& call)
{
    Script& s = script();
    char status[16];
    if (g_mapped && !s.block.empty()) {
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
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    try {
        return static_cast<DWORD>(RunScriptedRelay(static_cast<int>(words.size()), argv.data()));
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
    return script().block.data();
}

BOOL UnmapViewOfFile(LPCVOID)
{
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

HANDLE GetStdHandle(DWORD)
{
    return NULL;
}

BOOL CreateProcessA(LPCSTR, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                    LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION processInformation)
{
    record("CreateProcessA");
    script().commandLine = commandLine;
    if (script().processFails) {
        return FALSE;
    }
    processInformation->hProcess = scripted::processHandle;
    processInformation->dwProcessId = 4242;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD)
{
    if (handle != scripted::processHandle) {
        record("WaitForSingleObject " + scripted::name(handle));
        return WAIT_OBJECT_0;
    }
    record("WaitForSingleObject");
    if (script().waitsUntilEnded > 0) {
        --script().waitsUntilEnded;
        return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0;
}

void ExitProcess(UINT exitCode)
{
    record("ExitProcess");
    throw scripted::Exit{exitCode};
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE, BOOL)
{
    return TRUE;
}

BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD group)
{
    record("GenerateConsoleCtrlEvent " + std::to_string(ctrlEvent) + " " + std::to_string(group));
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
    const scripted::Read next = reads.front();
    reads.pop_front();
    *bytesRead = next.count;
    scripted::g_lastError = next.error;
    if (next.count == 1) {
        *static_cast<BYTE*>(buffer) = next.byte;
    }
    return next.ok;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED)
{
    const char* bytes = static_cast<const char*>(buffer);
    if (file == scripted::fake(scripted::channelHandle)) {
        script().channel.append(bytes, bytesToWrite);
    }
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

DWORD GetLastError(void)
{
    return scripted::g_lastError;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags)
{
    record("SetHandleInformation " + scripted::name(object) + (mask == HANDLE_FLAG_INHERIT && flags == 0 ? " not inheritable" : " ?"));
    return TRUE;
}

// The abort watch is not run: a cancelled read is scripted as a read that
// fails with ERROR_OPERATION_ABORTED.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR)
{
    return scripted::watchStop;
}

BOOL SetEvent(HANDLE event)
{
    record("SetEvent " + scripted::name(event));
    return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD)
{
    record("CreateThread");
    return script().threadFails ? NULL : scripted::watchThread;
}

DWORD GetCurrentThreadId(void)
{
    return 77;
}

HANDLE OpenThread(DWORD, BOOL, DWORD)
{
    return scripted::relayThread;
}

BOOL CancelSynchronousIo(HANDLE)
{
    record("CancelSynchronousIo");
    return TRUE;
}
