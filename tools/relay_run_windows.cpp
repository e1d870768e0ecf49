// relay-run on Windows: its console events and the writing of its own streams.
//
// The main thread writes with WriteFile; a write that waits on a reader (a
// pipe that nobody empties, a console held by a selection) is cancelled with
// CancelSynchronousIo by the console handler's thread when an interrupt comes,
// and by a thread of its own at the moment of --abort-after.
#include "relay_run_platform.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>

namespace relay_run {
namespace {

// The system ends the process when the handler of CTRL_CLOSE_EVENT returns,
// and after 5 s whether it has returned or not.
constexpr DWORD closeBudgetMs = 4500;
// How long the canceller keeps at a write that it cannot cancel.
constexpr ULONGLONG cancelForMs = 500;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

volatile LONG g_count = 0;
// steady_clock's ticks at the latest Ctrl+C or Ctrl+Break; 0: none yet.
std::atomic<long long> g_keyboardAt{0};
volatile LONG g_writing = 0; // the main thread is in a write that may wait
Handle g_mainThread;
bool g_haveMoment = false;
std::chrono::steady_clock::time_point g_moment;

// Cancels the main thread's write that waits, should it be in one or about
// to enter one: it has seen the interrupt, or the moment, once it is out.
void cancelWaitingWrite()
{
    const ULONGLONG start = GetTickCount64();
    while (InterlockedCompareExchange(&g_writing, 0, 0) != 0 && GetTickCount64() - start < cancelForMs) {
        CancelSynchronousIo(g_mainThread.get());
        Sleep(1);
    }
}

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_keyboardAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
        InterlockedIncrement(&g_count);
        cancelWaitingWrite();
        return TRUE; // handled: relay-run lives on to see the abort through
    case CTRL_CLOSE_EVENT: {
        // The process ends when this returns: the main thread asks for the
        // abort and ends relay-run once the relay has reported, within the
        // time that the system gives.
        const ULONGLONG start = GetTickCount64();
        InterlockedIncrement(&g_count);
        cancelWaitingWrite();
        const ULONGLONG spent = GetTickCount64() - start;
        WaitForSingleObject(g_mainThread.get(), spent < closeBudgetMs ? static_cast<DWORD>(closeBudgetMs - spent) : 0);
        return TRUE;
    }
    default: return FALSE;
    }
}

DWORD WINAPI cancelAtTheMoment(LPVOID)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_moment - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // The main thread gone (Wine ends it on a Ctrl+Break): nothing to cancel.
        if (WaitForSingleObject(g_mainThread.get(), static_cast<DWORD>(left.count()) + 1) != WAIT_TIMEOUT) {
            return 0;
        }
    }
    cancelWaitingWrite();
    return 0;
}

std::string systemText(DWORD error)
{
    char* text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

} // namespace

void watchInterrupts()
{
    HANDLE self = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
        g_mainThread = Handle(self);
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int interrupts()
{
    return static_cast<int>(InterlockedCompareExchange(&g_count, 0, 0));
}

int firstInterruptSignal()
{
    return 0; // the relay sends the Break whatever came
}

std::optional<std::chrono::steady_clock::time_point> latestKeyboardInterrupt()
{
    const long long at = g_keyboardAt.load();
    if (at == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

std::optional<int> stopSignal(const std::string& text, std::string& wrong)
{
    std::string name;
    for (const char c : text) {
        name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    if (name == "BREAK") {
        return 0; // the relay's stop: the Break, whatever the number
    }
    wrong = "cannot send \"" + text + "\" on Windows, whose stop is always the console's Break: take BREAK, "
            "or leave -s out";
    return std::nullopt;
}

void endWithout(int code)
{
    ExitProcess(static_cast<UINT>(code));
}

std::string killRelay(long processId)
{
    // The run holds a handle on the relay, so its id is still its own.
    const Handle relay(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(processId)));
    if (relay.get() == nullptr) {
        const DWORD error = GetLastError();
        return error == ERROR_INVALID_PARAMETER ? std::string() : "OpenProcess: " + systemText(error);
    }
    if (!TerminateProcess(relay.get(), 1) && GetLastError() != ERROR_ACCESS_DENIED) {
        return "TerminateProcess: " + systemText(GetLastError());
    }
    return {};
}

void endByInterrupt(int windowsExitCode)
{
    ExitProcess(static_cast<UINT>(windowsExitCode));
}

void endBySignal(int number)
{
    ExitProcess(static_cast<UINT>(128 + number)); // no command ends by a signal here
}

namespace {

std::string utf8Of(const wchar_t* text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return "";
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), length, nullptr, nullptr);
    bytes.pop_back(); // its closing zero
    return bytes;
}

} // namespace

std::vector<std::string> argumentsOf(int argc, wchar_t** argv)
{
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        words.push_back(utf8Of(argv[i]));
    }
    return words;
}

std::filesystem::path pathOf(const std::string& text)
{
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    }
    return wide;
}

void abortAt(std::chrono::steady_clock::time_point moment)
{
    g_moment = moment;
    g_haveMoment = true;
    // Should the thread not start, a write that waits holds the abort back
    // until the write is done.
    const Handle thread(CreateThread(nullptr, 0, cancelAtTheMoment, nullptr, 0, nullptr));
}

bool abortDue()
{
    return interrupts() > 0 || (g_haveMoment && std::chrono::steady_clock::now() >= g_moment);
}

// Once the abort is due, a pipe is not written to: whether its reader has
// left room cannot be seen, and a write to it may wait. A console or a file
// takes bytes without waiting on anyone (a console held by a selection does
// wait; a further interrupt cancels that write).
int takeJobStop()
{
    return 0; // no job control
}

bool jobStopPending()
{
    return false;
}

void stopAsTheJob(int, const std::function<void(int)>&) {}

Put putSome(int stream, std::string_view bytes, std::chrono::milliseconds, bool)
{
    HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 16));
    for (;;) {
        const bool due = abortDue();
        if (due && GetFileType(handle) == FILE_TYPE_PIPE) {
            return {0, Put::Stop::stalled, {}};
        }
        InterlockedExchange(&g_writing, 1);
        if (!due && abortDue()) {
            InterlockedExchange(&g_writing, 0);
            continue; // the interrupt came just now: the canceller may have missed the write
        }
        DWORD written = 0;
        const BOOL wrote = WriteFile(handle, bytes.data(), size, &written, nullptr);
        const DWORD error = GetLastError();
        InterlockedExchange(&g_writing, 0);
        if (written > 0) {
            return {written, Put::Stop::none, {}};
        }
        if (wrote) {
            return {0, Put::Stop::failed, "the write took no bytes"};
        }
        if (error == ERROR_OPERATION_ABORTED) {
            if (due) {
                return {0, Put::Stop::stalled, {}};
            }
            return {0, Put::Stop::none, {}}; // cancelled: the abort is due now, and nothing went
        }
        if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
            return {0, Put::Stop::readerGone, {}};
        }
        return {0, Put::Stop::failed, systemText(error)};
    }
}

std::size_t commandLength(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    return length > 0 ? static_cast<std::size_t>(length) : text.size();
}

bool programExists(const std::string& program)
{
    if (program.empty()) {
        return false;
    }
    const std::wstring name = pathOf(program).wstring();
    if (program.find_first_of("/\\:") != std::string::npos) {
        return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES ||
               GetFileAttributesW((name + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // Close to CreateProcess's search: the current directory, the system's, PATH.
    wchar_t found[MAX_PATH];
    return SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH, found, nullptr) > 0;
}

bool inputIsTerminal()
{
    return _isatty(0) != 0;
}

bool outputsShared()
{
    return _isatty(1) != 0 && _isatty(2) != 0;
}

RelayPlace relayBesideUs()
{
    // The longest path there is, whole: a name cut short would name another
    // directory, and none at all would leave a bare name, found in the
    // working directory.
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) {
        return {{}, "GetModuleFileNameW: " + systemText(length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER)};
    }
    path.resize(length);
    const std::filesystem::path self(path);
    if (!self.is_absolute()) {
        return {{}, "GetModuleFileNameW gave a path that is not absolute"};
    }
    return {self.parent_path() / L"relay.exe", {}};
}

} // namespace relay_run
