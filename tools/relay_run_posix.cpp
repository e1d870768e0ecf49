// relay-run on POSIX systems: its signals and the writing of its own streams.
#include "relay_run_platform.h"
#include "platform.h" // the library's reading of a script's "#!" line

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace relay_run {
namespace {

constexpr int watchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Job control's stops, passed on to the command's process group.
constexpr int jobStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
volatile std::sig_atomic_t g_jobStop = 0;

// Far beyond any path the system gives for a program's own file (Linux:
// a page): the bound of relayBesideUs's reading.
constexpr std::size_t longestOwnPath = std::size_t(1) << 20;

volatile std::sig_atomic_t g_count = 0;
volatile std::sig_atomic_t g_first = 0;
// CLOCK_MONOTONIC's nanoseconds at the latest SIGINT or SIGQUIT; 0: none yet.
std::atomic<std::int64_t> g_keyboardAt{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the signal handler stores it");

std::atomic<bool> g_haveMoment{false};
std::chrono::steady_clock::time_point g_moment;

std::int64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

extern "C" void onJobStop(int number)
{
    g_jobStop = number;
}

extern "C" void onSignal(int number)
{
    if (g_first == 0) {
        g_first = number;
    }
    g_count = g_count + 1;
    if (number == SIGINT || number == SIGQUIT) {
        g_keyboardAt.store(monotonicNanoseconds(), std::memory_order_relaxed);
    }
}

// The tick that cuts a blocked write short, so that an interrupt that came
// just before the write began, the moment of --abort-after and the stall's
// bound are all looked at within a tick. SIGALRM, with no SA_RESTART; its
// handler is put in place at the first write, after the relay has started,
// so that the relay and the command start with the disposition we were given.
constexpr std::chrono::milliseconds tick{50};

extern "C" void onTick(int) {}

// Arms the tick for the scope of one write, where the write may wait.
class Ticking {
public:
    explicit Ticking(bool needed) : needed_(needed)
    {
        if (!needed_) {
            return;
        }
        static const bool handled = [] {
            struct sigaction action {};
            action.sa_handler = onTick;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;
            sigaction(SIGALRM, &action, nullptr);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, SIGALRM);
            sigprocmask(SIG_UNBLOCK, &only, nullptr);
            return true;
        }();
        (void)handled;
        itimerval every{};
        every.it_interval.tv_usec = static_cast<suseconds_t>(tick.count() * 1000);
        every.it_value = every.it_interval;
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~Ticking()
    {
        if (needed_) {
            const itimerval off{};
            setitimer(ITIMER_REAL, &off, nullptr);
        }
    }
    Ticking(const Ticking&) = delete;
    Ticking& operator=(const Ticking&) = delete;

private:
    bool needed_;
};

// Whether a write to the stream can wait on anyone: not for a file or the
// null device (looked at once; a stream does not change under us).
bool mayWait(int stream)
{
    static int known[3] = {-1, -1, -1};
    int& answer = known[stream == 2 ? 2 : 1]; // standard output or error
    if (answer < 0) {
        struct stat file {};
        const bool never = fstat(stream, &file) == 0 &&
                           (S_ISREG(file.st_mode) || (S_ISCHR(file.st_mode) && major(file.st_rdev) == 1 &&
                                                      minor(file.st_rdev) == 3));
        answer = never ? 0 : 1;
    }
    return answer == 1;
}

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
    struct sigaction jobStop {};
    jobStop.sa_handler = onJobStop;
    sigemptyset(&jobStop.sa_mask);
    jobStop.sa_flags = 0; // cuts a wait or a blocked write short, as the interrupts do
    for (const int number : jobStopSignals) {
        struct sigaction before {};
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue; // a shell without job control, or a parent that wants none
        }
        sigaction(number, &jobStop, nullptr);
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

int firstInterruptSignal()
{
    return g_first;
}

std::optional<std::chrono::steady_clock::time_point> latestKeyboardInterrupt()
{
    const std::int64_t at = g_keyboardAt.load(std::memory_order_relaxed);
    if (at == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() - std::chrono::nanoseconds(monotonicNanoseconds() - at);
}

int takeJobStop()
{
    const int number = g_jobStop;
    g_jobStop = 0;
    return number;
}

bool jobStopPending()
{
    return g_jobStop != 0;
}

void stopAsTheJob(int number, const std::function<void(int)>& signalTheCommand)
{
    signalTheCommand(number);
    // The stop's own default action, so that the shell sees the job stopped
    // by it ("Stopped"); ours again once continued. Where the kernel drops
    // it (a process group that no shell watches any more), relay-run goes
    // on at once, and so does the command.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction ours {};
    sigaction(number, &byDefault, &ours);
    raise(number);
    sigaction(number, &ours, nullptr);
    signalTheCommand(SIGCONT);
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

std::optional<int> stopSignal(const std::string& text, std::string& wrong)
{
    std::string name;
    for (const char c : text) {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (name.rfind("SIG", 0) == 0) {
        name.erase(0, 3);
    }
    int number = -1;
    const auto numberIn = [](const std::string& digits) {
        const bool decimal = !digits.empty() && digits.size() < 4 && digits.find_first_not_of("0123456789") == std::string::npos;
        return decimal ? std::atoi(digits.c_str()) : -1;
    };
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
        number = numberIn(name);
    } else if (name.rfind("RTMIN", 0) == 0 || name.rfind("RTMAX", 0) == 0) {
        const bool fromMin = name[3] == 'I';
        const std::string rest = name.substr(5);
        const int offset = rest.empty() ? 0 : rest[0] == (fromMin ? '+' : '-') ? numberIn(rest.substr(1)) : -1;
        number = offset < 0 ? -1 : fromMin ? SIGRTMIN + offset : SIGRTMAX - offset;
        if (number < SIGRTMIN || number > SIGRTMAX) {
            number = -1;
        }
    } else {
        // The other names a shell knows for three of them.
        const std::pair<const char*, int> aliases[] = {{"IOT", SIGABRT}, {"CLD", SIGCHLD}, {"POLL", SIGIO}};
        for (const auto& [alias, signal] : aliases) {
            number = name == alias ? signal : number;
        }
        for (int candidate = 1; candidate < NSIG && number < 0; ++candidate) {
            const char* const abbreviation = sigabbrev_np(candidate);
            number = abbreviation != nullptr && name == abbreviation ? candidate : -1;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    if (number <= 0 || number >= NSIG || sigaddset(&set, number) != 0) {
        wrong = "needs a SIGNAL, a name or a number as kill -l lists them (TERM, SIGTERM, 15), not \"" + text + "\"";
        return std::nullopt;
    }
    if (number == SIGSTOP || number == SIGTSTP || number == SIGTTIN || number == SIGTTOU || number == SIGCONT) {
        wrong = std::string("cannot stop the command with SIG") + sigabbrev_np(number) +
                ", which holds a command (or lets it go on) rather than ending it: take TERM, INT, HUP or KILL";
        return std::nullopt;
    }
    return number;
}

void endWithout(int code)
{
    _exit(code);
}

std::string killRelay(long processId)
{
    if (kill(static_cast<pid_t>(processId), SIGKILL) != 0 && errno != ESRCH) {
        return "kill(" + std::to_string(processId) + ", SIGKILL): " + std::strerror(errno);
    }
    return {};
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

// One blocking write of all the bytes, never O_NONBLOCK: a pipe or a
// terminal takes them in one write while it has room, and a signal (an
// interrupt, or the tick) cuts a write that waits short, with what went so
// far. Once the abort is due, a stream that has taken nothing for `stall`
// gives way.
Put putSome(int stream, std::string_view bytes, std::chrono::milliseconds stall, bool yieldToJobStop)
{
    using Clock = std::chrono::steady_clock;
    const Ticking ticking(mayWait(stream));
    const bool dueAtStart = abortDue();
    const auto start = Clock::now();
    for (;;) {
        if (yieldToJobStop && jobStopPending()) {
            return {0, Put::Stop::none, {}}; // the caller stops the job, then writes on
        }
        if (!dueAtStart && abortDue()) {
            return {0, Put::Stop::none, {}}; // nothing went yet; the caller asks for the abort
        }
        if (dueAtStart && Clock::now() - start >= stall) {
            return {0, Put::Stop::stalled, {}};
        }
        const ssize_t put = write(stream, bytes.data(), bytes.size());
        if (put > 0) {
            return {static_cast<std::size_t>(put), Put::Stop::none, {}};
        }
        if (put == 0) {
            return {0, Put::Stop::failed, "the write took no bytes"};
        }
        if (errno == EINTR) {
            continue; // a signal, or the tick: look at the abort and the bound again
        }
        if (errno == EAGAIN) {
            // Another holder of the stream made it non-blocking: wait for room
            // a tick at a time.
            pollfd watch{stream, POLLOUT, 0};
            if (poll(&watch, 1, static_cast<int>(tick.count())) < 0 && errno != EINTR) {
                return {0, Put::Stop::failed, std::string("poll: ") + std::strerror(errno)};
            }
            continue;
        }
        if (errno == EPIPE) {
            return {0, Put::Stop::readerGone, {}};
        }
        return {0, Put::Stop::failed, std::strerror(errno)};
    }
}

std::size_t commandLength(const std::string& text)
{
    return text.size();
}

namespace {

// A file by that path, and, for a script, the interpreter its "#!" line
// names (execve fails with ENOENT for either, which timeout and env report
// as 127).
bool present(const std::string& path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) {
        return false;
    }
    const std::string interpreter = relay::detail::scriptInterpreter(path);
    return interpreter.empty() || stat(interpreter.c_str(), &file) == 0;
}

} // namespace

bool programExists(const std::string& program)
{
    if (program.empty()) {
        return false;
    }
    if (program.find('/') != std::string::npos) {
        return present(program);
    }
    // execvp's search: PATH's directories in order, an empty one the
    // current directory, and without PATH the system's default.
    const char* const path = std::getenv("PATH");
    const std::string directories = path != nullptr ? path : "/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        const std::string directory = directories.substr(start, end - start);
        const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + program;
        if (present(candidate)) {
            return true;
        }
        if (end >= directories.size()) {
            return false;
        }
        start = end + 1;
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

RelayPlace relayBesideUs()
{
    // The file that runs as relay-run, its links resolved, read whole: a
    // link cut at the buffer's size would name another directory. Without
    // /proc (a chroot, a sandbox, a container) there is no place to start
    // from, and a bare name would be found in the working directory.
    std::string self(256, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
        if (length < 0) {
            return {{}, std::string("readlink(/proc/self/exe): ") + std::strerror(errno)};
        }
        if (static_cast<std::size_t>(length) < self.size()) {
            self.resize(static_cast<std::size_t>(length));
            break;
        }
        if (self.size() >= longestOwnPath) {
            return {{}, "readlink(/proc/self/exe): the path is longer than " + std::to_string(longestOwnPath) + " bytes"};
        }
        self.resize(self.size() * 2);
    }
    if (self.empty() || self.front() != '/') {
        return {{}, "readlink(/proc/self/exe) gave \"" + self + "\", which is no absolute path"};
    }
    // A file replaced while it runs reads "/dir/relay-run (deleted)": the
    // directory is still the one it was started from.
    const std::string directory = self.substr(0, self.find_last_of('/') + 1);
    // Installed, where the package keeps it (a distribution's package: the
    // library's private directory), first: a `relay` beside us there is
    // some other program's (or an older install's) in /usr/bin. Else beside
    // us, as in a build tree.
    const std::string beside = directory + "relay";
    const std::string relative = RELAY_RUN_RELAYDIR_FROM_BINDIR;
    const std::string installed = directory + relative + "/relay";
    struct stat status {};
    if (!relative.empty() && relative != "." && stat(installed.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        return {installed, {}};
    }
    return {beside, {}};
}

} // namespace relay_run
