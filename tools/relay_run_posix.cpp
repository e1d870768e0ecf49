// relay-run on POSIX systems: its signals and the writing of its own streams.
#include "relay_run_platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay_run {
namespace {

constexpr int watchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t g_count = 0;
volatile std::sig_atomic_t g_first = 0;

std::atomic<bool> g_haveMoment{false};
std::chrono::steady_clock::time_point g_moment;

extern "C" void onSignal(int number)
{
    if (g_first == 0) {
        g_first = number;
    }
    g_count = g_count + 1;
}

// How long a wait for a stream to take bytes lasts before the abort's due is
// looked at again. A signal cuts it short at once (no SA_RESTART); this only
// bounds the moment of --abort-after and a signal that came just before it.
constexpr int lookAgainMs = 20;

} // namespace

void watchInterrupts()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : watchedSignals) {
        sigaddset(&action.sa_mask, number);
    }
    action.sa_flags = 0; // no SA_RESTART: a wait or a blocked write returns at once
    sigset_t handled;
    sigemptyset(&handled);
    for (const int number : watchedSignals) {
        struct sigaction before {};
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue; // ignored by whoever started us (nohup, a background job): it stays so
        }
        sigaction(number, &action, nullptr);
        sigaddset(&handled, number);
    }
    // Blocked is not ignored: a parent whose thread waits for signals passes
    // its mask on through exec, and relay-run would never see Ctrl+C or TERM.
    sigprocmask(SIG_UNBLOCK, &handled, nullptr);
    // A reader that has gone is an EPIPE of the write, reported as such.
    std::signal(SIGPIPE, SIG_IGN);
}

int interrupts()
{
    return g_count;
}

void endByInterrupt(int)
{
    endBySignal(g_first);
}

void endBySignal(int number)
{
    // The signal was the command's, or the user's stop of it: no core of ours.
    rlimit limit {};
    if (getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &limit);
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(number, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    _exit(128 + number); // a signal whose default action does not end a process
}

std::vector<std::string> argumentsOf(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path pathOf(const std::string& text)
{
    return text;
}

void abortAt(std::chrono::steady_clock::time_point moment)
{
    g_moment = moment;
    g_haveMoment = true;
}

bool abortDue()
{
    return g_count > 0 || (g_haveMoment && std::chrono::steady_clock::now() >= g_moment);
}

// Waits for the stream to take bytes with poll, never with O_NONBLOCK, and
// writes at most PIPE_BUF at a time, which a pipe that polls writable takes
// without blocking. A write that blocks all the same (another writer filled
// the pipe, a terminal held with Ctrl+S) is cut short by the signal.
Put putSome(int stream, std::string_view bytes)
{
    for (;;) {
        const bool due = abortDue();
        pollfd watch{stream, POLLOUT, 0};
        const int ready = poll(&watch, 1, due ? 0 : lookAgainMs);
        if (ready < 0 && errno != EINTR) {
            return {0, Put::Stop::failed, std::string("poll: ") + std::strerror(errno)};
        }
        if (ready <= 0) {
            if (due) {
                return {0, Put::Stop::wouldWait, {}};
            }
            continue;
        }
        // Writable, or hung up, or not open: the write tells which.
        const ssize_t put = write(stream, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (put > 0) {
            return {static_cast<std::size_t>(put), Put::Stop::none, {}};
        }
        if (put == 0) {
            return {0, Put::Stop::failed, "the write took no bytes"};
        }
        if (errno == EINTR || errno == EAGAIN) {
            continue; // a signal, or another holder of the stream made it non-blocking
        }
        if (errno == EPIPE) {
            return {0, Put::Stop::readerGone, {}};
        }
        return {0, Put::Stop::failed, std::strerror(errno)};
    }
}

bool inputIsTerminal()
{
    return isatty(STDIN_FILENO) != 0;
}

bool outputsShared()
{
    struct stat out {};
    struct stat err {};
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

std::filesystem::path relayBesideUs()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0) {
        return "relay";
    }
    const std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.find_last_of('/') + 1) + "relay";
}

} // namespace relay_run
