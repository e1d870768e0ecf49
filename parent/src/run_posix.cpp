// The parent side on POSIX systems: a shared-memory object for the control
// block, a pipe for the output channel, posix_spawn for the relay.
#include "common.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace relay {

const std::uint32_t relayFailureExitCode = 0xFF; // 0xFFFFFFFF as a POSIX exit status

namespace {

[[noreturn]] void fail(const std::string& what, int error)
{
    throw Error(what + ": " + std::strerror(error));
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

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

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe2", errno);
    }
    UniqueFd writeEnd(ends[1]);
    UniqueFd readEnd = settle(ends[0], "pipe2");
    return {std::move(readEnd), settle(writeEnd.release(), "pipe2")};
}

// The control block: a shared-memory object of ours, owner-only, removed as
// soon as the relay has attached to it or has ended.
class SharedBlock {
public:
    SharedBlock(const std::string& bytes, const std::optional<std::string>& chosenName)
    {
        static std::atomic<unsigned> sequence{0};
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            name_ = "/relay-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++) + "-" +
                    std::to_string(random() & 0xFFFFFFu);
            if (chosenName) {
                name_ = *chosenName;
                attempt = 16; // the parent's own name: one try
            }
            const int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
            if (fd >= 0) {
                fd_ = settle(fd, "shm_open");
                break;
            }
            if (errno != EEXIST || attempt == 16) {
                fail("shm_open(" + name_ + ")", errno);
            }
        }
        linked_ = true;
        if (::ftruncate(fd_.get(), static_cast<off_t>(bytes.size())) != 0) {
            fail("ftruncate(" + name_ + ")", errno);
        }
        if (!bytes.empty()) {
            void* view = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
            if (view == MAP_FAILED) {
                fail("mmap(" + name_ + ")", errno);
            }
            view_ = detail::BlockView(view, bytes.size());
            view_.fill(bytes);
        }
    }
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;
    ~SharedBlock()
    {
        unlink();
        if (view_.address() != nullptr) {
            ::munmap(view_.address(), view_.size());
        }
    }

    void unlink()
    {
        if (linked_) {
            ::shm_unlink(name_.c_str()); // the relay's and our mappings stay valid
            linked_ = false;
        }
    }

    std::optional<std::uint8_t> byte(std::size_t offset) const { return view_.byte(offset); }
    void store(std::size_t offset, std::uint8_t value) { view_.store(offset, value); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    UniqueFd fd_;
    detail::BlockView view_;
    bool linked_ = false;
};

void check(int error, const char* call)
{
    if (error != 0) {
        fail(call, error);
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

// Why a program named by a failed launch could not be started, as far as
// this side can see: the relay looks a name without "/" up in PATH.
std::string diagnose(const std::string& program, const std::optional<std::string>& path)
{
    if (program.empty()) {
        return "the command line names no program";
    }
    auto problemWith = [](const std::string& file) -> std::string {
        struct stat status {};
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
    };
    if (program.find('/') != std::string::npos) {
        const std::string problem = problemWith(program);
        return program + ": " + (problem.empty() ? "it exists and is executable, yet could not be started" : problem);
    }
    const std::string directories = path.value_or("/usr/local/bin:/usr/bin:/bin");
    std::string lastProblem;
    for (std::size_t begin = 0; begin <= directories.size();) {
        std::size_t end = directories.find(':', begin);
        if (end == std::string::npos) {
            end = directories.size();
        }
        const std::string directory = end > begin ? directories.substr(begin, end - begin) : ".";
        std::string candidate = directory;
        candidate += '/';
        candidate += program;
        const std::string problem = problemWith(candidate);
        if (problem.empty()) {
            return program + ": found as " + candidate.append(", yet it could not be started");
        }
        if (problem != "no such file" && lastProblem.empty()) {
            lastProblem = candidate.append(": ").append(problem);
        }
        begin = end + 1;
    }
    return program + ": " + (lastProblem.empty() ? "not found on PATH" : "found on PATH, but " + lastProblem);
}

} // namespace

struct Run::Impl {
    Options options;
    SharedBlock block;
    UniqueFd channel; // read end, non-blocking
    UniqueFd input;   // write end of the child's standard input, non-blocking, with Input::pipe
    std::string pendingInput;
    bool closeInputWhenWritten = false;
    std::string inputFailure;
    pid_t pid = -1;
    UniqueFd pidfd;
    bool ended = false; // the relay's end has been seen (its exit collected, or reaped elsewhere)
    bool finished = false;
    detail::ZeroHoldback stream;
    std::optional<Outcome> outcome;
    std::vector<char> buffer = std::vector<char>(65536);

    explicit Impl(const Options& given) : options(given), block(detail::blockBytes(given), given.mappingName)
    {
        start();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { killRelay(); }

    void start();
    bool readChannel(const OutputHandler& onOutput);
    void writePendingInput();
    void gatherBurst();
    bool collectIfEnded(bool blocking);
    void killRelay();
    Outcome finish(const OutputHandler& onOutput);
};

void Run::Impl::start()
{
    detail::checkWorkingDirectory(options);
    // Absolute, so that a working directory of its own does not change which
    // relay is found.
    const std::string relayPath = std::filesystem::absolute(detail::relayToRun(options)).string();
    Pipe output = makePipe();
    int target = options.channelNumber >= 0 ? options.channelNumber : STDERR_FILENO + 1;
    if (output.write.get() == target) {
        output.write = settle(::fcntl(output.write.get(), F_DUPFD_CLOEXEC, target + 1), "fcntl(F_DUPFD_CLOEXEC)");
    }
    Pipe stdinPipe;
    if (options.input == Input::pipe) {
        stdinPipe = makePipe();
    }

    std::vector<std::string> arguments = {block.name(), std::to_string(target)};
    if (options.arguments) {
        arguments = options.arguments(block.name(), std::to_string(target));
    }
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
    // Standard input first: a later action may reuse the slot of a descriptor
    // that an earlier one reads from.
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
    case Input::inherit: break;
    }
    if (options.closeRelayOutputs) {
        check(posix_spawn_file_actions_addclose(&spawn.actions, STDOUT_FILENO), "posix_spawn_file_actions_addclose");
        check(posix_spawn_file_actions_addclose(&spawn.actions, STDERR_FILENO), "posix_spawn_file_actions_addclose");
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
    const int error = ::posix_spawn(&pid, relayPath.c_str(), &spawn.actions, &spawn.attributes, argv.data(),
                                    options.environment ? envp.data() : environ);
    if (error != 0) {
        pid = -1;
        fail("cannot start the relay " + relayPath, error);
    }

    // Where the kernel has none (before Linux 5.3), the pid is used, and
    // only while the relay is an unreaped child of ours.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        pidfd = settle(static_cast<int>(fd), "pidfd_open");
    }
    channel = std::move(output.read);
    if (::fcntl(channel.get(), F_SETFL, O_NONBLOCK) != 0) {
        fail("fcntl(O_NONBLOCK)", errno);
    }
    input = std::move(stdinPipe.write);
    if (input && ::fcntl(input.get(), F_SETFL, O_NONBLOCK) != 0) {
        fail("fcntl(O_NONBLOCK)", errno);
    }
}

// Reads what the channel holds now. A short read means the pipe is empty,
// which spares the read that would only say so. Returns false once the
// channel has nothing more.
bool Run::Impl::readChannel(const OutputHandler& onOutput)
{
    while (channel) {
        const ssize_t got = ::read(channel.get(), buffer.data(), buffer.size());
        if (got > 0) {
            stream.deliver(buffer.data(), static_cast<std::size_t>(got), onOutput);
            if (static_cast<std::size_t>(got) < buffer.size()) {
                return true;
            }
            continue;
        }
        if (got == 0) {
            channel.reset(); // every write end is closed
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return true;
        }
        fail("read from the output channel", errno);
    }
    return false;
}

// Collects the relay's exit once it has ended. Through the pidfd where there
// is one, so that a pid that another part of the host reaped, and the system
// may have given to someone else, is never used.
bool Run::Impl::collectIfEnded(bool blocking)
{
    if (ended) {
        return true;
    }
    siginfo_t info {};
    int result = 0;
    Outcome seen;
    do {
        result = pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | (blocking ? 0 : WNOHANG))
                       : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (blocking ? 0 : WNOHANG));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        if (errno != ECHILD) {
            fail("waitid(relay)", errno);
        }
        // Reaped elsewhere (SIGCHLD ignored, or a handler that reaps every
        // child): it has ended, with an exit code no one can tell us now.
        // Without a pidfd, ECHILD for a child of ours also means it has gone.
        if (pidfd && blocking == false) {
            pollfd watch{pidfd.get(), POLLIN, 0};
            if (::poll(&watch, 1, 0) == 0) {
                return false;
            }
        }
        ended = true;
        outcome = seen;
        return true;
    }
    if (info.si_pid == 0) {
        return false; // still running
    }
    ended = true;
    if (info.si_code == CLD_EXITED) {
        seen.exitCode = static_cast<std::uint32_t>(info.si_status);
    } else {
        seen.signal = info.si_status;
    }
    outcome = seen;
    return true;
}

void Run::Impl::killRelay()
{
    if (pid <= 0 || ended) {
        return;
    }
    if (pidfd) {
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    } else {
        siginfo_t info {};
        // Look without reaping: only a child of ours not yet reaped has a pid
        // that is surely still the relay's.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
            ::kill(pid, SIGKILL);
        }
    }
    try {
        collectIfEnded(true);
    } catch (const Error&) {
    }
}

// The first bytes of a burst have arrived: let more come, up to the gather
// time, without waking for each. The relay's end cuts the wait short.
void Run::Impl::gatherBurst()
{
    if (options.gather.count() <= 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.gather;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        pollfd watch[2];
        nfds_t count = 0;
        int relayAt = -1;
        int inputAt = -1;
        if (pidfd) {
            relayAt = static_cast<int>(count);
            watch[count++] = {pidfd.get(), POLLIN, 0};
        }
        if (input && !pendingInput.empty()) {
            inputAt = static_cast<int>(count);
            watch[count++] = {input.get(), POLLOUT, 0};
        }
        if (::ppoll(watch, count, &timeout, nullptr) < 0) {
            if (errno != EINTR) {
                fail("ppoll", errno);
            }
            return; // a signal: the caller gets what has come so far
        }
        if (inputAt >= 0 && watch[inputAt].revents != 0) {
            writePendingInput();
        }
        if (relayAt >= 0 && watch[relayAt].revents != 0) {
            return; // the relay has ended: what it wrote is all in the pipe
        }
    }
}

// Writes what the child's input pipe takes now. A child that has stopped
// reading for good ends the input: what is left is dropped, and said so.
void Run::Impl::writePendingInput()
{
    while (input && !pendingInput.empty()) {
        int error = 0;
        const ssize_t put = writeSome(input.get(), pendingInput, error);
        if (put >= 0) {
            pendingInput.erase(0, static_cast<std::size_t>(put));
            continue;
        }
        if (error == EAGAIN) {
            return;
        }
        inputFailure = "write to the child's standard input: " + std::string(std::strerror(error)) + "; " +
                       std::to_string(pendingInput.size()) + " bytes were not delivered";
        pendingInput.clear();
        input.reset();
        return;
    }
    if (input && closeInputWhenWritten) {
        input.reset();
    }
}

Outcome Run::Impl::finish(const OutputHandler& onOutput)
{
    // Everything the relay wrote is in the pipe now. Whatever a child that
    // outlived the relay writes later is not the relay's, and no end of file
    // can be waited for while that child holds the channel.
    readChannel(onOutput);
    channel.reset();
    if (!pendingInput.empty() && inputFailure.empty()) {
        inputFailure = "the run ended with " + std::to_string(pendingInput.size()) +
                       " bytes of the child's standard input not delivered";
    }
    pendingInput.clear();
    input.reset();
    block.unlink();
    outcome->status = block.byte(0);
    outcome->marker = block.byte(1);
    outcome->zeroByte = stream.held();
    if (outcome->ending() == Ending::launchFailed) {
        outcome->launchProblem = detail::launchProblem(options);
    }
    finished = true;
    return *outcome;
}

Run::Run(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

Run::~Run()
{
    if (impl_ && !impl_->finished && !impl_->ended) {
        detail::abandon(*this);
    }
}

Run::Run(Run&&) noexcept = default;
Run& Run::operator=(Run&& other) noexcept
{
    if (this != &other) {
        Run dropped(std::move(*this)); // a run still going ends as a dropped one does
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void Run::requestAbort()
{
    impl_->block.store(2, static_cast<std::uint8_t>(abortRequest));
}

std::optional<Outcome> Run::pump(const OutputHandler& onOutput, std::chrono::milliseconds timeout)
{
    Impl& run = *impl_;
    if (run.finished) {
        return run.outcome;
    }
    if (run.ended) {
        return run.finish(onOutput);
    }
    if (run.block.byte(1) == markerAttached) {
        run.block.unlink(); // the relay holds it now; nothing is left behind if we die
    }
    pollfd watch[3];
    nfds_t count = 0;
    int channelAt = -1;
    int inputAt = -1;
    int relayAt = -1;
    if (run.channel) {
        channelAt = static_cast<int>(count);
        watch[count++] = {run.channel.get(), POLLIN, 0};
    }
    if (run.input && !run.pendingInput.empty()) {
        inputAt = static_cast<int>(count);
        watch[count++] = {run.input.get(), POLLOUT, 0};
    }
    int wait = static_cast<int>(timeout.count());
    if (run.pidfd) {
        relayAt = static_cast<int>(count);
        watch[count++] = {run.pidfd.get(), POLLIN, 0};
    } else if (wait < 0 || wait > 10) {
        wait = 10; // no pidfd: look at the relay every 10 ms
    }
    if (::poll(watch, count, wait) < 0) {
        if (errno == EINTR) {
            return std::nullopt;
        }
        fail("poll", errno);
    }
    if (channelAt >= 0 && watch[channelAt].revents != 0) {
        run.gatherBurst();
        run.readChannel(onOutput);
    }
    if (inputAt >= 0 && watch[inputAt].revents != 0) {
        run.writePendingInput();
    }
    // With a pidfd, poll has said whether the relay has ended; without one, ask.
    const bool relayMayHaveEnded = relayAt < 0 || watch[relayAt].revents != 0;
    if (!relayMayHaveEnded || !run.collectIfEnded(false)) {
        return std::nullopt;
    }
    return run.finish(onOutput);
}

void Run::writeInput(std::string_view bytes)
{
    Impl& run = *impl_;
    if (!run.inputFailure.empty()) {
        throw Error(run.inputFailure);
    }
    if (!run.input || run.closeInputWhenWritten) {
        throw Error("the child's standard input is not a pipe of this run, or was closed");
    }
    run.pendingInput.append(bytes);
    run.writePendingInput();
    if (!run.inputFailure.empty()) {
        throw Error(run.inputFailure);
    }
}

void Run::closeInput()
{
    impl_->closeInputWhenWritten = true;
    impl_->writePendingInput();
}

std::size_t Run::pendingInput() const
{
    return impl_->pendingInput.size();
}

void Run::closeOutput()
{
    impl_->channel.reset();
}

long Run::relayProcessId() const
{
    return impl_->pid;
}

const std::string& Run::mappingName() const
{
    return impl_->block.name();
}

namespace detail {

std::string launchProblem(const Options& options)
{
    return diagnose(firstWord(commandText(options)), environmentValue(options, "PATH"));
}

} // namespace detail

} // namespace relay
