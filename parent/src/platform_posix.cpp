// The parent side's system calls on POSIX systems: a shared-memory object for
// the control block, pipes for the channel, the relay's standard error and
// the child's input, posix_spawn for the relay, a pidfd to wait on it.
#include "platform.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>


#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace relay {

const std::uint32_t relayFailureExitCode = 0xFF; // 0xFFFFFFFF as a POSIX exit status

namespace detail {

namespace {

[[noreturn]] void fail(const std::string& what, int error)
{
    throw Error(what + ": " + std::strerror(error));
}

void check(int error, const char* call)
{
    if (error != 0) {
        fail(call, error);
    }
}


// New descriptors of ours stay clear of 0, 1 and 2, which the relay's start
// arranges, and are never inherited by anything else this process starts.
UniqueFd settle(int fd, const char* call)
{
    if (fd < 0) {
        fail(call, errno);
    }
    UniqueFd owned(fd);
    if (fd > STDERR_FILENO) {
        return owned;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        fail("fcntl(F_DUPFD_CLOEXEC)", errno);
    }
    return UniqueFd(moved);
}

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

PipeEnds makePipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe2", errno);
    }
    UniqueFd writeEnd(ends[1]);
    UniqueFd readEnd = settle(ends[0], "pipe2");
    return {std::move(readEnd), settle(writeEnd.release(), "pipe2")};
}

void makeNonBlocking(const UniqueFd& fd)
{
    if (fd && ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
        fail("fcntl(O_NONBLOCK)", errno);
    }
}

// posix_spawn's file actions and attributes, released whatever happens.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup()
    {
        check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
        const int error = posix_spawnattr_init(&attributes);
        if (error != 0) {
            posix_spawn_file_actions_destroy(&actions);
            fail("posix_spawnattr_init", error);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

// One write, without letting a reader that has gone raise SIGPIPE in the
// caller. Returns the count written, or -1 with the error in `error`.
ssize_t writeSome(int fd, std::string_view bytes, int& error)
{
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t put = 0;
    do {
        put = ::write(fd, bytes.data(), bytes.size());
    } while (put < 0 && errno == EINTR);
    error = put < 0 ? errno : 0;
    if (error == EPIPE) {
        const timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none); // take back the SIGPIPE we caused
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return put;
}

constexpr std::size_t channelReadSize = 65536;
constexpr std::size_t diagnosticsReadSize = 4096;

} // namespace

std::string namePrefix()
{
    return "/relay-" + std::to_string(::getpid()) + "-";
}

long currentProcessId()
{
    return static_cast<long>(::getpid());
}


struct SignalsHeld::Saved {
    sigset_t mask;
};

SignalsHeld::SignalsHeld() : saved_(std::make_unique<Saved>())
{
    sigset_t all;
    sigfillset(&all);
    // Faults stay deliverable: blocking them would not hold them back.
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
        sigdelset(&all, fault);
    }
    pthread_sigmask(SIG_BLOCK, &all, &saved_->mask);
}

SignalsHeld::~SignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
}

// ---- The record's parent, the text ----

ParentIdentity::ParentIdentity(bool wanted) : value_(wanted ? static_cast<std::uint64_t>(::getpid()) : 0) {}

ParentIdentity::~ParentIdentity()
{
    release();
}

void ParentIdentity::release() noexcept {}

void checkText(const Options&) {}

bool isAbortSignal(int number)
{
    if (number == 0) {
        return true;
    }
    // sigaddset refuses what is no signal, and the C library's own ones.
    sigset_t set;
    sigemptyset(&set);
    return number > 0 && sigaddset(&set, number) == 0;
}

bool isKillSignal(int number)
{
    return number != 0 && isAbortSignal(number);
}

std::string systemErrorText(std::uint32_t code)
{
    return std::string(std::strerror(static_cast<int>(code))) + " (errno " + std::to_string(code) + ")";
}

bool isNotFoundError(std::uint32_t code)
{
    return code == ENOENT;
}

std::optional<std::string> ownEnvironmentValue(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::filesystem::path pathFromText(const std::string& text)
{
    return text;
}

// ---- The block ----

struct BlockMapping::State {
    std::string name;
    bool linked = false;
    UniqueFd fd;
    void* address = nullptr;
    std::size_t size = 0;

    State(const State&) = delete;
    State& operator=(const State&) = delete;
    explicit State(std::string given) : name(std::move(given)) {}
    ~State()
    {
        unlink();
        if (address != nullptr) {
            ::munmap(address, size);
        }
    }
    void unlink() noexcept
    {
        if (linked) {
            ::shm_unlink(name.c_str()); // the relay's and our mappings stay valid
            linked = false;
        }
    }
};

BlockMapping::BlockMapping() = default;
BlockMapping::~BlockMapping() = default;

bool BlockMapping::create(const std::string& name, std::size_t size)
{
    const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        fail("shm_open(" + name + ")", errno);
    }
    // From here on every failure removes the object again (State's end).
    auto state = std::make_unique<State>(name);
    state->linked = true;
    state->fd = settle(fd, "shm_open");
    if (size > 0) {
        // The bytes themselves, not a sparse object: with no room left (a
        // full /dev/shm) the first store would fault, here it is an Error.
        // A signal that comes meanwhile (EINTR) is no failure of the block:
        // the allocation is made again, as a short write would be.
        int error = 0;
        do {
            error = ::posix_fallocate(state->fd.get(), 0, static_cast<off_t>(size));
        } while (error == EINTR);
        if (error != 0) {
            fail("posix_fallocate(" + name + ", " + std::to_string(size) + " bytes)", error);
        }
        void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, state->fd.get(), 0);
        if (view == MAP_FAILED) {
            fail("mmap(" + name + ")", errno);
        }
        state->address = view;
        state->size = size;
    }
    state_ = std::move(state);
    return true;
}

BlockView BlockMapping::view() const
{
    return state_ && state_->address != nullptr ? BlockView(state_->address, state_->size) : BlockView();
}

void BlockMapping::releaseName() noexcept
{
    if (state_) {
        state_->unlink();
    }
}

void BlockMapping::letGo() noexcept
{
    if (state_) {
        state_->linked = false; // the name is the creator's to remove
    }
}

// ---- The relay ----

struct RelayProcess::State {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd channel;     // read end, non-blocking
    UniqueFd diagnostics; // read end of the relay's standard error, non-blocking
    UniqueFd input;       // write end of the child's standard input, non-blocking, with Input::pipe
    // The relay's exit has been collected, or it was reaped elsewhere; read
    // by kill() on another thread too.
    std::atomic<bool> ended{false};
    bool letGo = false;   // a fork's copy: nothing is done to the run
    UniqueFd wakeEvent;   // wake(): an eventfd that wait and the pollable watch
    // The command's pidfd, once pinned; taken under its lock, since kill()
    // may come from another thread while a pump pins.
    mutable std::mutex pinLock;
    UniqueFd commandPin;
    bool pinTried = false;
    std::vector<char> channelBuffer = std::vector<char>(channelReadSize);
    std::vector<char> diagnosticsBuffer = std::vector<char>(diagnosticsReadSize);

    UniqueFd& of(Pipe pipe) { return pipe == Pipe::channel ? channel : diagnostics; }
    std::optional<RelayExit> collect(bool blocking);

    // The pollable (an event loop's view of the next wait): the epoll
    // descriptor, the timer for the gathering (or, without a pidfd, the
    // look at the relay every 10 ms), the event set once the relay has
    // ended, and what the epoll holds of ours, by role.
    enum Role { channelRole, diagnosticsRole, inputRole, pidfdRole, wakeRole, roles };
    struct Watched {
        int fd = -1;
        std::uint32_t events = 0;
    };
    UniqueFd epoll;
    UniqueFd timer;
    UniqueFd endedEvent;
    Watched watched[roles];
    void watch(Role role, int fd, std::uint32_t events);
    // Taken out of the epoll before its descriptor is closed.
    void forget(Role role) noexcept;
};

void RelayProcess::State::watch(Role role, int fd, std::uint32_t events)
{
    Watched& now = watched[role];
    if (now.fd == fd && now.events == events) {
        return;
    }
    if (now.fd >= 0 && now.fd != fd) {
        forget(role);
    }
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (fd >= 0 && ::epoll_ctl(epoll.get(), now.fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
        fail("epoll_ctl(the run's pollable)", errno);
    }
    now = fd >= 0 ? Watched{fd, events} : Watched{};
}

void RelayProcess::State::forget(Role role) noexcept
{
    Watched& now = watched[role];
    if (now.fd >= 0 && epoll && !letGo) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, now.fd, nullptr); // it is closed next, which would take it out too
    }
    now = Watched{};
}

RelayProcess::RelayProcess(const Options& options, const std::filesystem::path& relayPath,
                           const std::string& mappingName, const ParentIdentity&)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    PipeEnds output = makePipe();
    const int target = options.channelNumber >= 0 ? options.channelNumber : STDERR_FILENO + 1;
    if (output.write.get() == target) {
        output.write = settle(::fcntl(output.write.get(), F_DUPFD_CLOEXEC, target + 1), "fcntl(F_DUPFD_CLOEXEC)");
    }
    PipeEnds stdinPipe;
    if (options.input == Input::pipe) {
        stdinPipe = makePipe();
    }
    PipeEnds errors;
    if (!options.closeRelayOutputs) {
        errors = makePipe();
    }

    std::vector<std::string> arguments = relayArguments(options, mappingName, std::to_string(target));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(relayPath.c_str()));
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>());
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    SpawnSetup spawn;
    // The standard streams first: a later action may reuse the slot of a
    // descriptor that an earlier one reads from.
    switch (options.input) {
    case Input::null:
        check(posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
              "posix_spawn_file_actions_addopen(/dev/null)");
        break;
    case Input::pipe:
        check(posix_spawn_file_actions_adddup2(&spawn.actions, stdinPipe.read.get(), STDIN_FILENO),
              "posix_spawn_file_actions_adddup2");
        break;
    case Input::closed:
        check(posix_spawn_file_actions_addclose(&spawn.actions, STDIN_FILENO), "posix_spawn_file_actions_addclose");
        break;
    case Input::inherit:
        // Ours even where it is marked close-on-exec (Node's is): a dup2 onto
        // itself clears the mark in the relay alone. Where we have none, the
        // relay has none either, and gives the command the null device.
        if (::fcntl(STDIN_FILENO, F_GETFD) != -1) {
            check(posix_spawn_file_actions_adddup2(&spawn.actions, STDIN_FILENO, STDIN_FILENO),
                  "posix_spawn_file_actions_adddup2(standard input)");
        }
        break;
    }
    if (options.closeRelayOutputs) {
        check(posix_spawn_file_actions_addclose(&spawn.actions, STDOUT_FILENO), "posix_spawn_file_actions_addclose");
        check(posix_spawn_file_actions_addclose(&spawn.actions, STDERR_FILENO), "posix_spawn_file_actions_addclose");
    } else {
        // The relay prints nothing; what it writes to its standard error
        // (the loader's or a sanitizer's words) is ours to read.
        check(posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
              "posix_spawn_file_actions_addopen(/dev/null)");
        check(posix_spawn_file_actions_adddup2(&spawn.actions, errors.write.get(), STDERR_FILENO),
              "posix_spawn_file_actions_adddup2");
    }
    // The copy under the target number is inheritable.
    check(posix_spawn_file_actions_adddup2(&spawn.actions, output.write.get(), target),
          "posix_spawn_file_actions_adddup2");
    // Nothing else of ours reaches the relay and its command: not a
    // descriptor the host program left inheritable, not another run's.
    for (int fd = STDERR_FILENO + 1; fd < target; ++fd) {
        check(posix_spawn_file_actions_addclose(&spawn.actions, fd), "posix_spawn_file_actions_addclose");
    }
    check(posix_spawn_file_actions_addclosefrom_np(&spawn.actions, target + 1),
          "posix_spawn_file_actions_addclosefrom_np");
    if (options.workingDirectory) {
        check(posix_spawn_file_actions_addchdir_np(&spawn.actions, options.workingDirectory->c_str()),
              "posix_spawn_file_actions_addchdir_np");
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&spawn.attributes, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&spawn.attributes, &none), "posix_spawnattr_setsigmask");
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.noTerminal) {
        flags |= POSIX_SPAWN_SETSID; // a session of its own leads a group of its own too
    } else if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        check(posix_spawnattr_setpgroup(&spawn.attributes, 0), "posix_spawnattr_setpgroup");
    }
    check(posix_spawnattr_setflags(&spawn.attributes, flags), "posix_spawnattr_setflags");
    const int error = ::posix_spawn(&s.pid, relayPath.c_str(), &spawn.actions, &spawn.attributes, argv.data(),
                                    options.environment ? envp.data() : environ);
    if (error != 0) {
        s.pid = -1;
        // The same error comes from the directory the relay starts in.
        const std::string problem = options.workingDirectory ? enterProblem(*options.workingDirectory) : "";
        if (!problem.empty()) {
            throw Error("the working directory " + options.workingDirectory->string() + " cannot be entered: " + problem);
        }
        fail("cannot start the relay " + relayPath.string(), error);
    }

    // Where the kernel has none (before Linux 5.3), the pid is used, and
    // only while the relay is an unreaped child of ours.
    const long fd = ::syscall(SYS_pidfd_open, s.pid, 0);
    if (fd >= 0) {
        s.pidfd = settle(static_cast<int>(fd), "pidfd_open");
    }
    s.wakeEvent = settle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd(the run's wake)");
    s.channel = std::move(output.read);
    s.diagnostics = std::move(errors.read);
    s.input = std::move(stdinPipe.write);
    makeNonBlocking(s.channel);
    makeNonBlocking(s.diagnostics);
    makeNonBlocking(s.input);
}

RelayProcess::~RelayProcess()
{
    kill();
}

long RelayProcess::id() const
{
    return state_->pid;
}

std::optional<std::string_view> RelayProcess::read(Pipe pipe)
{
    UniqueFd& fd = state_->of(pipe);
    std::vector<char>& buffer = pipe == Pipe::channel ? state_->channelBuffer : state_->diagnosticsBuffer;
    if (!fd) {
        return std::nullopt;
    }
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got > 0) {
            return std::string_view(buffer.data(), static_cast<std::size_t>(got));
        }
        if (got == 0) {
            return std::nullopt; // every write end is closed
        }
        if (errno == EAGAIN) {
            return std::string_view();
        }
        if (errno != EINTR) {
            fail(pipe == Pipe::channel ? "read(output channel)" : "read(the relay's standard error)", errno);
        }
    }
}

std::size_t RelayProcess::readSize() const
{
    return channelReadSize;
}

std::size_t RelayProcess::held(Pipe pipe)
{
    int count = 0;
    if (::ioctl(state_->of(pipe).get(), FIONREAD, &count) != 0) {
        fail("ioctl(FIONREAD)", errno);
    }
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void RelayProcess::close(Pipe pipe) noexcept
{
    state_->forget(pipe == Pipe::channel ? State::channelRole : State::diagnosticsRole);
    state_->of(pipe).reset();
}

bool RelayProcess::isOpen(Pipe pipe) const
{
    return static_cast<bool>(state_->of(pipe));
}

std::size_t RelayProcess::offerInput(std::string_view front, std::string& failure)
{
    if (!state_->input) {
        return 0;
    }
    int error = 0;
    const ssize_t put = writeSome(state_->input.get(), front, error);
    if (put >= 0) {
        return static_cast<std::size_t>(put);
    }
    if (error != EAGAIN) {
        failure = std::string("write(the child's standard input): ") + std::strerror(error);
    }
    return 0;
}

void RelayProcess::endInput() noexcept
{
    state_->forget(State::inputRole);
    state_->input.reset();
}

bool RelayProcess::hasInput() const
{
    return static_cast<bool>(state_->input);
}

Activity RelayProcess::wait(bool watchChannel, bool watchInput, std::optional<std::chrono::nanoseconds> timeout)
{
    State& s = *state_;
    pollfd watch[5];
    nfds_t count = 0;
    const int wakeAt = static_cast<int>(count);
    watch[count++] = {s.wakeEvent.get(), POLLIN, 0};
    int channelAt = -1;
    int diagnosticsAt = -1;
    int inputAt = -1;
    int relayAt = -1;
    if (watchChannel && s.channel) {
        channelAt = static_cast<int>(count);
        watch[count++] = {s.channel.get(), POLLIN, 0};
    }
    if (s.diagnostics) {
        diagnosticsAt = static_cast<int>(count);
        watch[count++] = {s.diagnostics.get(), POLLIN, 0};
    }
    if (watchInput && s.input) {
        inputAt = static_cast<int>(count);
        watch[count++] = {s.input.get(), POLLOUT, 0};
    }
    const bool withPidfd = static_cast<bool>(s.pidfd);
    if (withPidfd) {
        relayAt = static_cast<int>(count);
        watch[count++] = {s.pidfd.get(), POLLIN, 0};
    } else if (!timeout || *timeout > std::chrono::milliseconds(10)) {
        timeout = std::chrono::milliseconds(10); // no pidfd: look at the relay every 10 ms
    }
    timespec limit{};
    if (timeout) {
        limit.tv_sec = static_cast<time_t>(timeout->count() / 1000000000);
        limit.tv_nsec = static_cast<long>(timeout->count() % 1000000000);
    }
    Activity seen;
    if (::ppoll(watch, count, timeout ? &limit : nullptr, nullptr) < 0) {
        if (errno != EINTR) {
            fail("ppoll", errno);
        }
        seen.interrupted = true;
        return seen;
    }
    if (watch[wakeAt].revents != 0) {
        std::uint64_t wakes = 0;
        while (::read(s.wakeEvent.get(), &wakes, sizeof wakes) < 0 && errno == EINTR) {
        }
        seen.woken = true;
    }
    seen.channel = channelAt >= 0 && watch[channelAt].revents != 0;
    seen.diagnostics = diagnosticsAt >= 0 && watch[diagnosticsAt].revents != 0;
    seen.input = inputAt >= 0 && watch[inputAt].revents != 0;
    seen.relay = withPidfd ? watch[relayAt].revents != 0 : true;
    return seen;
}

namespace {

// A look at the relay's pidfd without waiting: 1 once the relay has ended,
// 0 while it runs, -1 (errno) where the poll was refused.
int pidfdReadable(int pidfd) noexcept
{
    pollfd watch{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

// A look without reaping at a child of ours by its number: still running,
// not yet reaped, so that the number is surely still its own.
bool runningUnreaped(pid_t pid) noexcept
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

} // namespace

// Through the pidfd where there is one, so that a pid that another part of
// the host reaped, and the system may have given to someone else, is never
// used.
std::optional<RelayExit> RelayProcess::State::collect(bool blocking)
{
    if (ended || pid <= 0) {
        return std::nullopt;
    }
    siginfo_t info{};
    int result = 0;
    const int options = WEXITED | (blocking ? 0 : WNOHANG);
    do {
        result = pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, options)
                       : ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        if (errno != ECHILD) {
            fail("waitid(relay)", errno);
        }
        // Reaped elsewhere (SIGCHLD ignored, or a handler that reaps every
        // child): it has ended, with an exit code no one can tell us now.
        // Without a pidfd, ECHILD for a child of ours also means it has gone.
        if (pidfd && !blocking) {
            const int ready = pidfdReadable(pidfd.get());
            if (ready < 0) {
                fail("poll(the relay's pidfd)", errno);
            }
            if (ready == 0) {
                return std::nullopt;
            }
        }
        ended = true;
        return RelayExit{};
    }
    if (info.si_pid == 0) {
        return std::nullopt; // still running
    }
    ended = true;
    RelayExit exit;
    if (info.si_code == CLD_EXITED) {
        exit.code = static_cast<std::uint32_t>(info.si_status);
    } else {
        exit.signal = info.si_status;
    }
    return exit;
}

std::optional<RelayExit> RelayProcess::collectExit()
{
    return state_->collect(false);
}

bool RelayProcess::running() const
{
    const State& s = *state_;
    if (s.pid <= 0 || s.ended) {
        return false;
    }
    if (s.pidfd) {
        const int ready = pidfdReadable(s.pidfd.get());
        if (ready >= 0) {
            return ready == 0;
        }
        // A poll refused (ENOMEM) tells nothing: a relay taken for ended here
        // would leave its command unpinned, beyond kill()'s reach. Ask waitid.
    }
    return runningUnreaped(s.pid);
}

// SIGKILL to the relay, through its pidfd where there is one; else by its
// number, and only after a look without reaping: only a child of ours not
// yet reaped has a pid that is surely still the relay's.
static void sendTheRelayKill(const RelayProcess::State& s) noexcept
{
    if (s.pidfd) {
        ::syscall(SYS_pidfd_send_signal, s.pidfd.get(), SIGKILL, nullptr, 0);
        return;
    }
    if (runningUnreaped(s.pid)) {
        ::kill(s.pid, SIGKILL);
    }
}

void RelayProcess::kill() noexcept
{
    State& s = *state_;
    if (s.pid <= 0 || s.ended || s.letGo) {
        return;
    }
    sendTheRelayKill(s);
    try {
        s.collect(true);
    } catch (const Error&) {
        s.ended = true;
    }
}

RelayExit RelayProcess::killAndCollect()
{
    State& s = *state_;
    if (s.pid <= 0 || s.ended) {
        return RelayExit{};
    }
    sendTheRelayKill(s);
    const std::optional<RelayExit> exit = s.collect(true);
    s.ended = true;
    return exit.value_or(RelayExit{});
}

void RelayProcess::letGo() noexcept
{
    State& s = *state_;
    s.letGo = true;
    s.ended = true; // nothing is killed or waited for from here
    for (State::Watched& watched : s.watched) {
        watched = State::Watched{};
    }
}

void RelayProcess::wake() noexcept
{
    const std::uint64_t one = 1;
    const int fd = state_->wakeEvent.get();
    if (fd >= 0) {
        const int saved = errno; // from a signal handler too
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        errno = saved;
    }
}

namespace {

// pidfd_send_signal's flag (Linux 6.9): the signal goes to the process group
// that the pidfd's process leads, as the kernel keeps it: its members, also
// once the leader has been reaped, and never a later group of the number.
constexpr unsigned int signalProcessGroup = 1U << 2;

long sendThroughPidfd(int pidfd, int signal, unsigned int flags)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags);
}

} // namespace

bool RelayProcess::pinCommand(std::uint32_t processId, std::uint32_t processGroup,
                              const std::function<bool()>& stillHeld)
{
    State& s = *state_;
    const std::lock_guard<std::mutex> hold(s.pinLock);
    if (s.commandPin || s.pinTried || s.letGo) {
        return static_cast<bool>(s.commandPin);
    }
    if (processId <= 1 || processId > static_cast<std::uint32_t>(INT32_MAX) || processGroup != processId) {
        s.pinTried = true; // a record that names no group of the command's own
        return false;
    }
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0);
    if (fd < 0) {
        if (errno == ENOSYS) {
            s.pinTried = true; // no pidfds: the number is used only while the relay holds it
        }
        return false;
    }
    UniqueFd pin(static_cast<int>(fd));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Opened while the relay held its child unreaped: it is the command.
    if (!stillHeld()) {
        s.pinTried = true; // too late to tell: the number may have been given again
        return false;
    }
    s.commandPin = settle(pin.release(), "pidfd_open(the command)");
    return true;
}

bool RelayProcess::commandPinned() const
{
    const std::lock_guard<std::mutex> hold(state_->pinLock);
    return static_cast<bool>(state_->commandPin);
}

bool RelayProcess::endCommandGroup(std::uint32_t processGroup, const std::function<bool()>& stillHeld,
                                   std::optional<int> signal)
{
    State& s = *state_;
    const std::lock_guard<std::mutex> hold(s.pinLock);
    if (s.letGo || processGroup <= 1 || processGroup > static_cast<std::uint32_t>(INT32_MAX)) {
        return false;
    }
    const pid_t group = static_cast<pid_t>(processGroup);
    const int number = signal.value_or(SIGKILL);
    if (s.commandPin) {
        if (sendThroughPidfd(s.commandPin.get(), number, signalProcessGroup) == 0) {
            return true;
        }
        if (errno == ESRCH) {
            return false; // no member of the command's group is left
        }
        if (errno != EINVAL) {
            // Refused (EPERM: a policy of the host): the command runs on, and
            // the caller is told so rather than left to think it ended.
            const std::string sent = number == SIGKILL ? "SIGKILL" : "signal " + std::to_string(number);
            fail("pidfd_send_signal(the command's group, " + sent + ")", errno);
        }
        // Before Linux 6.9: the number is the command's while its process is
        // there (running, or ended and not yet reaped), which keeps it.
        if (sendThroughPidfd(s.commandPin.get(), 0, 0) != 0) {
            return false;
        }
        return ::kill(-group, number) == 0;
    }
    if (!stillHeld()) {
        return false; // the group cannot be shown to be the command's
    }
    return ::kill(-group, number) == 0;
}

void RelayProcess::killJob()
{
    throw Error("Run::kill: no job object on this system");
}

int RelayProcess::pollable()
{
    State& s = *state_;
    if (!s.epoll) {
        s.epoll = settle(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1(the run's pollable)");
        s.timer = settle(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC),
                         "timerfd_create(the run's pollable)");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = s.timer.get();
        if (::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.timer.get(), &event) != 0) {
            fail("epoll_ctl(the run's pollable)", errno);
        }
    }
    return s.epoll.get();
}

void RelayProcess::arrange(bool watchChannel, bool watchInput, std::optional<std::chrono::steady_clock::time_point> due,
                           bool ended)
{
    State& s = *state_;
    if (!s.epoll) {
        return;
    }
    s.watch(State::channelRole, watchChannel && s.channel ? s.channel.get() : -1, EPOLLIN);
    s.watch(State::diagnosticsRole, s.diagnostics ? s.diagnostics.get() : -1, EPOLLIN);
    s.watch(State::inputRole, watchInput && s.input ? s.input.get() : -1, EPOLLOUT);
    s.watch(State::pidfdRole, s.pidfd && !s.ended ? s.pidfd.get() : -1, EPOLLIN);
    s.watch(State::wakeRole, s.wakeEvent.get(), EPOLLIN);
    if (ended && !s.endedEvent) {
        // Readable for good: a pump after the relay's end always gets on.
        s.endedEvent = settle(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd(the run's pollable)");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = s.endedEvent.get();
        if (::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.endedEvent.get(), &event) != 0) {
            fail("epoll_ctl(the run's pollable)", errno);
        }
    }
    if (!s.pidfd && !s.ended) {
        // No pidfd: wait looks at the relay every 10 ms, and so does the timer.
        const auto look = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        due = due && *due < look ? *due : look;
    }
    // steady_clock is CLOCK_MONOTONIC; setting the timer also clears an
    // expiry not yet read, and a time already past expires at once.
    itimerspec when{};
    if (due) {
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
        when.it_value.tv_sec = static_cast<time_t>(since / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(since % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) {
            when.it_value.tv_nsec = 1; // zero would disarm it
        }
    }
    if (::timerfd_settime(s.timer.get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
        fail("timerfd_settime(the run's pollable)", errno);
    }
}

// ---- The launch diagnosis ----

bool namesDirectory(const std::string& program)
{
    return program.find('/') != std::string::npos;
}

// posix_spawnp's search: a name without "/" in each directory of PATH, an
// empty entry being the current directory; without PATH, the C library's.
std::vector<std::filesystem::path> programCandidates(const std::string& program, bool hasDirectory,
                                                     const std::optional<std::string>& pathValue,
                                                     const std::filesystem::path&)
{
    if (hasDirectory) {
        return {program};
    }
    const std::string directories = pathValue.value_or("/bin:/usr/bin");
    std::vector<std::filesystem::path> candidates;
    for (std::size_t begin = 0; begin <= directories.size();) {
        std::size_t end = directories.find(':', begin);
        if (end == std::string::npos) {
            end = directories.size();
        }
        const std::string directory = end > begin ? directories.substr(begin, end - begin) : ".";
        candidates.push_back(std::filesystem::path(directory) / program);
        begin = end + 1;
    }
    return candidates;
}

std::string fileProblem(const std::filesystem::path& file)
{
    struct stat status{};
    if (::stat(file.c_str(), &status) != 0) {
        return errno == ENOENT ? "no such file" : std::strerror(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return "is a directory";
    }
    if (::access(file.c_str(), X_OK) != 0) {
        return "not executable";
    }
    return "";
}

std::string scriptInterpreter(const std::filesystem::path& file)
{
    // The kernel reads the first 256 bytes (BINPRM_BUF_SIZE); a fifo or a
    // device is no script and is not waited on.
    const UniqueFd script(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status{};
    if (!script || ::fstat(script.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return "";
    }
    char start[256];
    const ssize_t got = ::pread(script.get(), start, sizeof start, 0);
    if (got < 2 || start[0] != '#' || start[1] != '!') {
        return "";
    }
    const std::string_view line(start + 2, static_cast<std::size_t>(got) - 2);
    const std::size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return "";
    }
    const std::size_t end = line.find_first_of(std::string_view(" \t\n\0", 4), begin);
    return std::string(line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

std::string enterProblem(const std::filesystem::path& directory)
{
    if (::faccessat(AT_FDCWD, directory.c_str(), X_OK, AT_EACCESS) != 0) {
        return std::strerror(errno);
    }
    return "";
}

} // namespace detail

} // namespace relay
