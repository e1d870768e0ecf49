// The test child: runs the operations named by its arguments, in order.
//
//   out HEX | err HEX   one write of the bytes to standard output | error
//   text STRING         one write of STRING to standard output
//   random SEED BYTES   a seeded payload, in chunks across both streams
//   zero-write          a write of no bytes to standard output
//   sleep MS            pause
//   tick MS COUNT       write "." every MS ms, COUNT times (-1: without end)
//   echo                copy standard input to standard output, byte by byte
//   read-stdin          read standard input to its end, then write "read N\n"
//   close-stdin         close standard input
//   write-stdin         try to write to standard input (the failure is ignored)
//   pid                 write "pid N\n" with this process's id
//   signals             write how the process was started: "pgid N", dispositions, mask
//   ignore-interrupt    ignore the interrupt (SIGINT; Ctrl+C and Ctrl+Break)
//   ignore SIGNAL       ignore the signal numbered SIGNAL (POSIX; what the child
//                       starts inherits that)
//   clean-up BYTES PATH on the interrupt (POSIX also SIGTERM and SIGHUP), write
//                       BYTES bytes "c" to standard output, then create PATH and end
//   stop-on-interrupt   on the interrupt, stop this process, and end once continued
//                       (POSIX)
//   touch PATH          create the file PATH
//   raise SIGNAL        end by the signal numbered SIGNAL
//   spawn               start a copy running the remaining operations; stop here
//   spawn-detached      the same, the copy with streams of its own (null; on
//                       Windows none, and no handle inherited)
//   handles             write what the process holds besides its standard streams:
//                       "fds 0 1 2\n" (POSIX), "pipes N\n" other pipe handles (Windows)
//   pipe-security HANDLE  write to standard error whom the security of the
//                       pipes lets in (Windows): the one of handle HANDLE, standard
//                       input and standard error, each "NAME: owner the user,
//                       entries 1, allows the user\n" where only this user may
//   stop                stop this process (SIGSTOP; POSIX)
//   nonblocking FD PROGRAM ARG...  make descriptor FD non-blocking, then run
//                       PROGRAM in this process's place (POSIX); stop here
//   blocked PROGRAM ARG...  block every signal, then run PROGRAM in this
//                       process's place (POSIX); stop here
//   args                write each remaining argument as "[word]\n"; stop here
//   cwd                 write the current directory and a line feed
//   env NAME            write NAME's value and a line feed ("(unset)" if none)
//   pad WORD            nothing: makes a command line longer
//   exit CODE           end at once with CODE
//   soak-...            the soak's operations: see soak/child_operations.h
//
// For the parent library's tests:
//   err-fill COUNT      write COUNT bytes "e" to standard error, in one write
//
// For the extension record's tests:
//   fork                start a copy running the remaining operations, and go on
//                       with them too
//   close-outputs       close standard output and standard error
//   wide-args           write each remaining word of the command line, as the
//                       system gives it (Windows: GetCommandLineW), as UTF-8
//                       "[word]\n"; stop here
//   wide-cwd            write the current directory (Windows: GetCurrentDirectoryW)
//                       as UTF-8 and a line feed
//   wide-env NAME       write NAME's value (Windows: GetEnvironmentVariableW) as
//                       UTF-8 and a line feed ("(unset)" if none)
//
// Standing in the relay's place (POSIX), for the parent library's side of the
// record, given the relay's two arguments (the block's name, the channel):
//   fake-record-field NAME CHANNEL OFFSET   write the record's u32 at OFFSET
//                       to standard error; store nothing; end with 255
//   fake-launch-failure NAME CHANNEL ERRNO  report a failed start with ERRNO
//                       in commandCode (state 5), status 0xFD; end with 255
//   fake-ended NAME CHANNEL PID   report a command PID (process id and group)
//                       that exited with 0 (the state stored before the id),
//                       status 0x00; end with 0
#include "payload.h"
#include "soak/child_operations.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void writeAll(int fd, const char* bytes, std::size_t count)
{
    while (count > 0) {
#ifdef _WIN32
        const int put = _write(fd, bytes, static_cast<unsigned>(count));
#else
        const ssize_t put = write(fd, bytes, count);
#endif
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::exit(3);
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

void writeText(int fd, const std::string& text)
{
    writeAll(fd, text.data(), text.size());
}

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

void sleepMs(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long processId()
{
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

#ifdef _WIN32
BOOL WINAPI ignoreBreak(DWORD)
{
    return TRUE;
}

// Wine does not call the handler: it ends the main thread of a process that
// gets a Ctrl+Break, and the process lives on only in its other threads. This
// thread stands in for the main one once it has ended, as a child that ignores
// the interrupt on Windows goes on: it writes a "." every 20 ms until a write
// fails. On Windows the main thread is never ended, and this one only waits.
// It keeps off the C runtime and the loader (WriteFile, TerminateProcess): the
// main thread may have been ended inside _write, holding the runtime's lock on
// descriptor 1 for ever.
DWORD WINAPI carryOnAfterTheMainThread(LPVOID mainThread)
{
    WaitForSingleObject(static_cast<HANDLE>(mainThread), INFINITE);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    for (;;) {
        Sleep(20);
        DWORD written = 0;
        if (!WriteFile(output, ".", 1, &written, nullptr) || written != 1) {
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
}
#endif

void ignoreInterrupt()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(nullptr, TRUE);
    SetConsoleCtrlHandler(ignoreBreak, TRUE);
    HANDLE mainThread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    if (mainThread == nullptr || CreateThread(nullptr, 0, carryOnAfterTheMainThread, mainThread, 0, nullptr) == nullptr) {
        std::exit(4);
    }
#else
    signal(SIGINT, SIG_IGN);
#endif
}

// The clean-up that a child does on the interrupt, as a compiler removes its
// partial outputs: a good deal of output, then a mark that it got to its end.
std::size_t g_cleanUpBytes = 0;
std::string g_cleanUpMark;

#ifdef _WIN32
[[noreturn]] void cleanUp()
{
    // Win32 calls only: on Wine this runs after the main thread was ended,
    // perhaps inside the C runtime (see carryOnAfterTheMainThread).
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    char bytes[4096];
    std::memset(bytes, 'c', sizeof bytes);
    for (std::size_t left = g_cleanUpBytes; left > 0;) {
        const DWORD piece = static_cast<DWORD>(left < sizeof bytes ? left : sizeof bytes);
        DWORD written = 0;
        if (!WriteFile(output, bytes, piece, &written, nullptr) || written == 0) {
            TerminateProcess(GetCurrentProcess(), 3);
        }
        left -= written;
    }
    HANDLE mark = CreateFileA(g_cleanUpMark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(mark);
    TerminateProcess(GetCurrentProcess(), 0);
    for (;;) {
    }
}

BOOL WINAPI cleanUpOnBreak(DWORD)
{
    cleanUp();
}

// Wine ends the main thread instead of calling the handler: clean up then.
DWORD WINAPI cleanUpAfterTheMainThread(LPVOID mainThread)
{
    WaitForSingleObject(static_cast<HANDLE>(mainThread), INFINITE);
    cleanUp();
}
#else
extern "C" void cleanUpOnInterrupt(int)
{
    char bytes[4096];
    std::memset(bytes, 'c', sizeof bytes);
    for (std::size_t left = g_cleanUpBytes; left > 0;) {
        const ssize_t put = write(1, bytes, left < sizeof bytes ? left : sizeof bytes);
        if (put <= 0) {
            _exit(3);
        }
        left -= static_cast<std::size_t>(put);
    }
    close(open(g_cleanUpMark.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    _exit(0);
}
#endif

#ifndef _WIN32
// Stops itself after the relay's interrupt and continue have both arrived, as
// a child that stops itself in the same moment as the abort comes does.
extern "C" void stopOnInterrupt(int)
{
    raise(SIGSTOP);
    _exit(0);
}
#endif

void cleanUpOnTheInterrupt()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(cleanUpOnBreak, TRUE);
    HANDLE mainThread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    if (mainThread == nullptr || CreateThread(nullptr, 0, cleanUpAfterTheMainThread, mainThread, 0, nullptr) == nullptr) {
        std::exit(4);
    }
#else
    // Whichever stop the abort sends: the interrupt, a parent's chosen
    // signal, the hang-up of a parent that is gone.
    signal(SIGINT, cleanUpOnInterrupt);
    signal(SIGTERM, cleanUpOnInterrupt);
    signal(SIGHUP, cleanUpOnInterrupt);
#endif
}

#ifndef _WIN32
std::string describeSignals()
{
    std::string text = "pgid " + std::to_string(getpgrp()) + "\n";
    for (const auto& [number, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGPIPE, "SIGPIPE"}}) {
        struct sigaction action {};
        sigaction(number, nullptr, &action);
        text += std::string(name) + (action.sa_handler == SIG_DFL ? " default\n" : " changed\n");
    }
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool empty = true;
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&mask, number) == 1) {
            empty = false;
        }
    }
    text += empty ? "mask empty\n" : "mask set\n";
    return text;
}
#endif

void spawnRest(const char* self, int argc, char** argv, int from, bool detached)
{
#ifdef _WIN32
    std::string line = "\"" + std::string(self) + "\"";
    for (int i = from; i < argc; ++i) {
        line += " \"" + std::string(argv[i]) + "\"";
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL inherit = detached ? FALSE : TRUE;
    const DWORD flags = detached ? DETACHED_PROCESS : 0;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, &startup, &process)) {
        std::exit(4);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
#else
    std::vector<char*> words{const_cast<char*>(self)};
    for (int i = from; i < argc; ++i) {
        words.push_back(argv[i]);
    }
    words.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (detached) {
        for (int fd = 0; fd <= 2; ++fd) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        }
    }
    pid_t pid = 0;
    const int error = posix_spawn(&pid, self, &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::exit(4);
    }
#endif
}

std::string describeHandles()
{
#ifdef _WIN32
    // Handle values are multiples of 4; a few thousand cover a small process.
    const HANDLE standard[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                                GetStdHandle(STD_ERROR_HANDLE)};
    int pipes = 0;
    for (std::uintptr_t value = 4; value < 65536; value += 4) {
        const HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (handle == standard[0] || handle == standard[1] || handle == standard[2]) {
            continue;
        }
        DWORD flags = 0;
        if (GetHandleInformation(handle, &flags) && GetFileType(handle) == FILE_TYPE_PIPE) {
            ++pipes;
        }
    }
    return "pipes " + std::to_string(pipes) + "\n";
#else
    std::string text = "fds";
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return "fds unknown\n";
    }
    std::vector<int> open;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(directory)) {
            open.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(directory);
    std::sort(open.begin(), open.end());
    for (const int fd : open) {
        text += " " + std::to_string(fd);
    }
    return text + "\n";
#endif
}

#ifdef _WIN32
// Whom the security descriptor of the object behind `handle` lets in: its
// owner and each entry of its DACL, said of this process's user.
std::string describeSecurity(HANDLE handle)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return "OpenProcessToken failed";
    }
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    const BOOL got = GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
    CloseHandle(token);
    if (!got) {
        return "GetTokenInformation failed";
    }
    PSID us = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        return "GetSecurityInfo failed with " + std::to_string(error);
    }
    std::string text = owner != nullptr && EqualSid(owner, us) ? "owner the user" : "owner another";
    if (dacl == nullptr) {
        text += ", no DACL (everyone may)";
    } else {
        text += ", entries " + std::to_string(dacl->AceCount);
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            if (!GetAce(dacl, i, &entry)) {
                text += ", an entry unread";
            } else if (static_cast<const ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                text += ", an entry of type " + std::to_string(static_cast<const ACE_HEADER*>(entry)->AceType);
            } else {
                PSID allowed = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
                text += EqualSid(allowed, us) ? ", allows the user" : ", allows another";
            }
        }
    }
    LocalFree(descriptor);
    return text;
}
#endif

// ---- The extension record's operations ----

#ifdef _WIN32
std::string utf8Of(const wchar_t* text, int size)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, size, bytes.data(), length, nullptr, nullptr);
    }
    return bytes;
}
#endif

// The words after `from` (argv's index of the mode) as the system has them.
std::string wideWords(int argc, char** argv, int from)
{
    std::string text;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) {
        std::exit(4);
    }
    for (int j = from + 1; j < count; ++j) {
        text += "[" + utf8Of(words[j], static_cast<int>(wcslen(words[j]))) + "]\n";
    }
    LocalFree(words);
#else
    for (int j = from + 1; j < argc; ++j) {
        text += "[" + std::string(argv[j]) + "]\n";
    }
#endif
    return text;
}

std::string wideCurrentDirectory()
{
#ifdef _WIN32
    std::wstring directory(32768, L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
    return utf8Of(directory.data(), static_cast<int>(length));
#else
    return std::filesystem::current_path().string();
#endif
}

std::string wideEnvironmentValue(const std::string& name)
{
#ifdef _WIN32
    const std::wstring wideName(name.begin(), name.end()); // ASCII names only
    std::wstring value(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    return length == 0 ? "(unset)" : utf8Of(value.data(), static_cast<int>(length));
#else
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? "(unset)" : value;
#endif
}

void closeOutputs()
{
#ifdef _WIN32
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
    _close(1);
    _close(2);
#else
    close(1);
    close(2);
#endif
}

} // namespace

#ifndef _WIN32
// The block named NAME, mapped, and where its record starts (0: none).
struct FakeBlock {
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t record = 0;
};

FakeBlock openFakeBlock(const char* name)
{
    FakeBlock block;
    const int fd = shm_open(name, O_RDWR, 0);
    struct stat status{};
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_size <= 0) {
        std::fprintf(stderr, "test-child: cannot open the block %s\n", name);
        std::exit(255);
    }
    block.size = static_cast<std::size_t>(status.st_size);
    void* view = mmap(nullptr, block.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) {
        std::exit(255);
    }
    block.bytes = static_cast<unsigned char*>(view);
    for (std::size_t at = 3; at < block.size; ++at) {
        if (block.bytes[at] == '\n') {
            const std::size_t record = (at + 1 + 7) / 8 * 8;
            block.record = record + 48 <= block.size ? record : 0;
            break;
        }
    }
    return block;
}

void putWord(FakeBlock& block, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        block.bytes[block.record + offset + static_cast<std::size_t>(i)] =
            static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
    }
}

// Stands in for the relay: see the list at the top. Does not return.
[[noreturn]] void fakeRelay(const std::string& op, const char* name, const char* channel, const char* value)
{
    FakeBlock block = openFakeBlock(name);
    const int out = std::atoi(channel);
    if (op == "fake-record-field") {
        std::uint32_t word = 0;
        for (int i = 0; i < 4 && block.record != 0; ++i) {
            word |= static_cast<std::uint32_t>(block.bytes[block.record + std::strtoul(value, nullptr, 10) +
                                                           static_cast<std::size_t>(i)])
                    << (8 * i);
        }
        std::fprintf(stderr, "field %u\n", static_cast<unsigned>(word));
        std::exit(255);
    }
    block.bytes[1] = 0xF6;
    if (op == "fake-launch-failure") {
        putWord(block, 36, static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)));
        putWord(block, 32, 5);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        block.bytes[0] = 0xFD;
        const char zero = '\0';
        writeAll(out, &zero, 1);
        std::exit(255);
    }
    // fake-ended: the state first, so that no look sees the id without it.
    putWord(block, 36, 0);
    putWord(block, 32, 1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    putWord(block, 40, static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)));
    putWord(block, 44, static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    block.bytes[0] = 0x00;
    const char zero = '\0';
    writeAll(out, &zero, 1);
    std::exit(0);
}
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    // Bytes, not text: no line ends rewritten on the way.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#endif
    for (int i = 1; i < argc; ++i) {
        if (soak_child::run(argc, argv, i)) {
            continue;
        }
        const std::string op = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "test-child: %s needs a value\n", op.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
#ifndef _WIN32
        if (op.compare(0, 5, "fake-") == 0) {
            if (i + 3 >= argc) {
                return 2;
            }
            fakeRelay(op, argv[i + 1], argv[i + 2], argv[i + 3]);
        }
#endif
        if (op == "out" || op == "err") {
            const std::string bytes = fromHex(next());
            writeAll(op == "out" ? 1 : 2, bytes.data(), bytes.size());
        } else if (op == "text") {
            writeText(1, next());
        } else if (op == "random") {
            const auto seed = std::stoull(next());
            const auto total = static_cast<std::size_t>(std::stoull(next()));
            payload::generate(seed, total, [](const payload::Chunk& chunk) {
                writeAll(chunk.stream, chunk.bytes.data(), chunk.bytes.size());
            });
        } else if (op == "zero-write") {
            writeAll(1, "", 0);
#ifdef _WIN32
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr);
#else
            if (write(1, "", 0) < 0) {
                return 3;
            }
#endif
        } else if (op == "sleep") {
            sleepMs(std::stol(next()));
        } else if (op == "tick") {
            const long ms = std::stol(next());
            const long count = std::stol(next());
            for (long n = 0; count < 0 || n < count; ++n) {
                sleepMs(ms);
                writeText(1, ".");
            }
        } else if (op == "echo") {
            char one = 0;
#ifdef _WIN32
            while (_read(0, &one, 1) == 1) {
#else
            while (read(0, &one, 1) == 1) {
#endif
                writeAll(1, &one, 1);
            }
        } else if (op == "read-stdin") {
            char buffer[4096];
            long total = 0;
            for (;;) {
#ifdef _WIN32
                const int got = _read(0, buffer, sizeof buffer);
#else
                const ssize_t got = read(0, buffer, sizeof buffer);
#endif
                if (got <= 0) {
                    break;
                }
                total += got;
            }
            writeText(1, "read " + std::to_string(total) + "\n");
        } else if (op == "close-stdin") {
#ifdef _WIN32
            _close(0);
#else
            close(0);
#endif
        } else if (op == "write-stdin") {
#ifdef _WIN32
            const int put = _write(0, "w", 1);
#else
            const ssize_t put = write(0, "w", 1);
#endif
            (void)put;
        } else if (op == "pid") {
            writeText(1, "pid " + std::to_string(processId()) + "\n");
        } else if (op == "signals") {
#ifndef _WIN32
            writeText(1, describeSignals());
#endif
        } else if (op == "ignore-interrupt") {
            ignoreInterrupt();
        } else if (op == "ignore") {
            const int number = std::stoi(next());
#ifndef _WIN32
            signal(number, SIG_IGN);
#else
            (void)number;
#endif
        } else if (op == "clean-up") {
            g_cleanUpBytes = static_cast<std::size_t>(std::stoull(next()));
            g_cleanUpMark = next();
            cleanUpOnTheInterrupt();
        } else if (op == "stop-on-interrupt") {
#ifndef _WIN32
            signal(SIGINT, stopOnInterrupt);
#endif
        } else if (op == "touch") {
            std::FILE* file = std::fopen(next().c_str(), "w");
            if (file == nullptr) {
                return 5;
            }
            std::fclose(file);
        } else if (op == "raise") {
            const int number = std::stoi(next());
#ifdef _WIN32
            std::exit(128 + number);
#else
            signal(number, SIG_DFL);
            raise(number);
#endif
        } else if (op == "spawn-and-exit") {
            // A grandchild that keeps the output while the child itself ends.
            const int code = std::stoi(next());
            spawnRest(argv[0], argc, argv, i + 1, false);
            return code;
        } else if (op == "spawn" || op == "spawn-detached") {
            spawnRest(argv[0], argc, argv, i + 1, op == "spawn-detached");
            return 0;
        } else if (op == "handles") {
            writeText(1, describeHandles());
        } else if (op == "pipe-security") {
#ifdef _WIN32
            const HANDLE given = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoul(next())));
            writeText(2, "given: " + describeSecurity(given) + "\ninput: " +
                             describeSecurity(GetStdHandle(STD_INPUT_HANDLE)) + "\nerror: " +
                             describeSecurity(GetStdHandle(STD_ERROR_HANDLE)) + "\n");
#endif
        } else if (op == "stop") {
#ifndef _WIN32
            raise(SIGSTOP);
#endif
        } else if (op == "nonblocking") {
#ifndef _WIN32
            const int fd = std::stoi(next());
            if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || i + 1 >= argc) {
                return 6;
            }
            execv(argv[i + 1], argv + i + 1);
#endif
            return 6;
        } else if (op == "blocked") {
#ifndef _WIN32
            sigset_t all;
            sigfillset(&all);
            if (sigprocmask(SIG_BLOCK, &all, nullptr) != 0 || i + 1 >= argc) {
                return 6;
            }
            execv(argv[i + 1], argv + i + 1);
#endif
            return 6;
        } else if (op == "args") {
            for (int j = i + 1; j < argc; ++j) {
                writeText(1, "[" + std::string(argv[j]) + "]\n");
            }
            return 0;
        } else if (op == "cwd") {
            writeText(1, std::filesystem::current_path().string() + "\n");
        } else if (op == "env") {
            const char* value = std::getenv(next().c_str());
            writeText(1, std::string(value == nullptr ? "(unset)" : value) + "\n");
        } else if (op == "pad") {
            next();
        } else if (op == "exit") {
            return std::stoi(next());
        } else if (op == "err-fill") {
            const std::string bytes(static_cast<std::size_t>(std::stoull(next())), 'e');
            writeAll(2, bytes.data(), bytes.size());
        } else if (op == "fork") {
            spawnRest(argv[0], argc, argv, i + 1, false);
        } else if (op == "close-outputs") {
            closeOutputs();
        } else if (op == "wide-args") {
            writeText(1, wideWords(argc, argv, i));
            return 0;
        } else if (op == "wide-cwd") {
            writeText(1, wideCurrentDirectory() + "\n");
        } else if (op == "wide-env") {
            writeText(1, wideEnvironmentValue(next()) + "\n");
        } else {
            std::fprintf(stderr, "test-child: unknown operation %s\n", op.c_str());
            return 2;
        }
    }
    return 0;
}
