// The test child's operations for the soak (tests/soak/soak.cpp). Each one
// leaves a trace in a log that the soak reads after the run: when the child
// started, when it got the interrupt and what it did about it, when it ended.
// Lines are "NAME start T PID", "NAME interrupt T ACTION", "NAME end T HOW"
// (and on Windows "NAME ready T", once the thread that stands in for the main
// one under Wine runs),
// T in microseconds of the shared clock (soak_clock.h), each line one write
// to a file opened for appending, so that a child and its grandchild can
// share one log.
//
//   soak-log PATH NAME          log to PATH as NAME from here on (and its end)
//   soak-interrupt ACTION BYTES on the interrupt: "die" (log, then end by it;
//                               on Windows nothing is logged: the system's own),
//                               "ignore" (log, go on; what is written from
//                               then on is "!"), "clean" (log, write BYTES
//                               "!" to standard output, end with 0)
//   soak-stream SEED BYTES MS   the seeded payload (payload.h), with a pause
//                               of up to MS ms after some of its chunks; after
//                               an ignored interrupt each chunk goes out as "!"
//   soak-tick MS COUNT          "." (after an ignored interrupt "!") every MS ms
//   soak-close-output           close standard output and standard error
//   soak-stop                   log "stop", then stop this process (SIGSTOP; POSIX)
//   soak-end CODE               end with CODE
//
// A write that fails ends the child with 3 and logs "end T failed-write".
#ifndef RELAY_TESTS_SOAK_CHILD_OPERATIONS_H
#define RELAY_TESTS_SOAK_CHILD_OPERATIONS_H

#include "../payload.h"
#include "soak_clock.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace soak_child {

#ifdef _WIN32
inline HANDLE g_log = INVALID_HANDLE_VALUE;
#else
inline int g_log = -1;
#endif
inline char g_name[32] = "child";
inline char g_action[8] = "";
inline std::size_t g_cleanUpBytes = 0;
inline volatile std::sig_atomic_t g_interrupted = 0;

// Builds and writes one line with no allocation: safe in a signal handler.
inline void logLine(const char* event, const char* detail, long long number = -1)
{
    char line[160];
    std::size_t at = 0;
    auto put = [&](const char* text) {
        while (*text != '\0' && at + 1 < sizeof line) {
            line[at++] = *text++;
        }
    };
    auto putNumber = [&](long long value) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && count < 24);
        while (count > 0 && at + 1 < sizeof line) {
            line[at++] = digits[--count];
        }
    };
    put(g_name);
    put(" ");
    put(event);
    put(" ");
    putNumber(soak::nowMicroseconds());
    put(" ");
    if (number >= 0) {
        putNumber(number);
    } else {
        put(detail);
    }
    line[at++] = '\n';
#ifdef _WIN32
    if (g_log != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(g_log, line, static_cast<DWORD>(at), &written, nullptr);
    }
#else
    if (g_log >= 0) {
        const ssize_t written = write(g_log, line, at);
        (void)written;
    }
#endif
}

inline void logEndAtExit()
{
    logLine("end", "exit");
}

inline long processNumber()
{
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

// One write of all the bytes, or the end of the child.
inline void writeOrEnd(int fd, const char* bytes, std::size_t count)
{
    while (count > 0) {
#ifdef _WIN32
        DWORD written = 0;
        if (!WriteFile(GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), bytes,
                       static_cast<DWORD>(count), &written, nullptr) ||
            written == 0) {
            logLine("end", "failed-write");
            TerminateProcess(GetCurrentProcess(), 3);
        }
        const std::size_t put = written;
#else
        const ssize_t put = write(fd, bytes, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            logLine("end", "failed-write");
            _exit(3);
        }
#endif
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
}

inline void sleepMilliseconds(long ms)
{
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));
#else
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
#endif
}

// What the child does on the interrupt, with the calls a signal handler may
// make (and, on Windows, Win32 calls only: see test_child.cpp's
// carryOnAfterTheMainThread for why).
inline void cleanUpAndEnd()
{
    char bytes[4096];
    std::memset(bytes, '!', sizeof bytes);
    for (std::size_t left = g_cleanUpBytes; left > 0;) {
        const std::size_t piece = left < sizeof bytes ? left : sizeof bytes;
        writeOrEnd(1, bytes, piece);
        left -= piece;
    }
    logLine("end", "clean-up");
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 0);
#else
    _exit(0);
#endif
}

#ifdef _WIN32
// Real Windows calls this handler.
inline BOOL WINAPI onBreak(DWORD)
{
    logLine("interrupt", g_action);
    if (std::strcmp(g_action, "ignore") == 0) {
        g_interrupted = 1;
        return TRUE;
    }
    if (std::strcmp(g_action, "clean") == 0) {
        cleanUpAndEnd();
    }
    logLine("end", "interrupt");
    return FALSE;
}

// Wine ends the main thread instead: this thread acts for it then. Once it
// runs it logs "ready": a Break that ends the main thread before (while it
// starts this thread, holding the loader's lock) would leave a process that
// neither acts nor ends, so the soak asks only after "ready" under Wine.
inline DWORD WINAPI afterTheMainThread(LPVOID mainThread)
{
    logLine("ready", "");
    WaitForSingleObject(static_cast<HANDLE>(mainThread), INFINITE);
    logLine("interrupt", g_action);
    if (std::strcmp(g_action, "clean") == 0) {
        cleanUpAndEnd();
    }
    if (std::strcmp(g_action, "ignore") == 0) {
        g_interrupted = 1;
        for (;;) {
            Sleep(20);
            writeOrEnd(1, "!", 1);
        }
    }
    logLine("end", "interrupt");
    TerminateProcess(GetCurrentProcess(), 0xC000013A);
    return 0;
}
#else
extern "C" inline void onInterrupt(int)
{
    logLine("interrupt", g_action);
    if (std::strcmp(g_action, "ignore") == 0) {
        g_interrupted = 1;
        return;
    }
    if (std::strcmp(g_action, "clean") == 0) {
        cleanUpAndEnd();
    }
    logLine("end", "interrupt");
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
}
#endif

// Runs argv[i] if it is one of the soak's operations (advancing i past its
// values); returns false for any other operation.
inline bool run(int argc, char** argv, int& i)
{
    const std::string op = argv[i];
    if (op.rfind("soak-", 0) != 0) {
        return false;
    }
    auto next = [&]() -> std::string {
        if (i + 1 >= argc) {
            std::exit(2);
        }
        return argv[++i];
    };
    if (op == "soak-log") {
        const std::string path = next();
        const std::string name = next();
        std::strncpy(g_name, name.c_str(), sizeof g_name - 1);
#ifdef _WIN32
        g_log = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, 0, nullptr);
#else
        g_log = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        signal(SIGPIPE, SIG_IGN); // a write that fails is logged, not died of
#endif
        logLine("start", "", processNumber());
        std::atexit(logEndAtExit);
    } else if (op == "soak-interrupt") {
        const std::string action = next();
        std::strncpy(g_action, action.c_str(), sizeof g_action - 1);
        g_cleanUpBytes = static_cast<std::size_t>(std::stoull(next()));
#ifdef _WIN32
        // "die" is what Windows does by itself (and Wine, which ends the main
        // thread: the process ends with it). No thread then, which a Break
        // in the child's first moments could leave stuck (see below).
        if (action == "die") {
            return true;
        }
        SetConsoleCtrlHandler(onBreak, TRUE);
        HANDLE mainThread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
        if (mainThread == nullptr || CreateThread(nullptr, 0, afterTheMainThread, mainThread, 0, nullptr) == nullptr) {
            std::exit(4);
        }
#else
        struct sigaction action_ {};
        action_.sa_handler = onInterrupt;
        sigemptyset(&action_.sa_mask);
        action_.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action_, nullptr);
#endif
    } else if (op == "soak-stream") {
        const auto seed = std::stoull(next());
        const auto total = static_cast<std::size_t>(std::stoull(next()));
        const long pause = std::stol(next());
        payload::Generator pauses(seed ^ 0x5eedULL);
        payload::generate(seed, total, [&](payload::Chunk& chunk) {
            if (g_interrupted != 0) {
                chunk.bytes.assign(chunk.bytes.size(), '!');
            }
            writeOrEnd(chunk.stream, chunk.bytes.data(), chunk.bytes.size());
            const auto draw = pauses.next();
            if (pause > 0 && draw % 8 == 0) {
                sleepMilliseconds(static_cast<long>((draw >> 8) % static_cast<std::uint64_t>(pause + 1)));
            }
        });
    } else if (op == "soak-tick") {
        const long ms = std::stol(next());
        const long count = std::stol(next());
        for (long n = 0; n < count; ++n) {
            sleepMilliseconds(ms);
            writeOrEnd(1, g_interrupted != 0 ? "!" : ".", 1);
        }
    } else if (op == "soak-close-output") {
#ifdef _WIN32
        _close(1);
        _close(2);
#else
        close(1);
        close(2);
#endif
    } else if (op == "soak-stop") {
        logLine("stop", "");
#ifndef _WIN32
        raise(SIGSTOP);
#endif
    } else if (op == "soak-end") {
        std::exit(std::stoi(next()));
    } else {
        std::exit(2);
    }
    return true;
}

} // namespace soak_child

#endif
