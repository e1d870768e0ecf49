// The parent side on POSIX systems: a shared-memory object for the control
// block, a pipe for the output channel, posix_spawn for the relay.
#include "common.h"

#include <atomic>
#include <cerrno>
#include <cstring>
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

// Writes without letting a reader that has gone raise SIGPIPE in the caller.
void writeAll(int fd, std::string_view bytes)
{
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    int error = 0;
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    if (error == EPIPE) {
        const timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none); // take back the SIGPIPE we caused
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        fail("write to the child's standard input", error);
    }
}

} // namespace

struct Run::Impl {
    SharedBlock block;
    UniqueFd channel; // read end, non-blocking
    UniqueFd input;   // write end of the child's standard input, with Input::pipe
    pid_t pid = -1;
    UniqueFd pidfd;
    bool reaped = false;
    bool finished = false;
    detail::ZeroHoldback stream;
    std::optional<Outcome> outcome;
    std::vector<char> buffer = std::vector<char>(65536);

    explicit Impl(const Options& options) : block(detail::blockBytes(options), options.mappingName) { start(options); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl()
    {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    void start(const Options& options);
    bool readChannel(const OutputHandler& onOutput);
    bool reapIfEnded(bool blocking);
    Outcome finish(const OutputHandler& onOutput);
};

void Run::Impl::start(const Options& options)
{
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
    const std::string relayPath = options.relay.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(relayPath.c_str()));
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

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
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&spawn.attributes, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&spawn.attributes, &none), "posix_spawnattr_setsigmask");
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        check(posix_spawnattr_setpgroup(&spawn.attributes, 0), "posix_spawnattr_setpgroup");
    }
    check(posix_spawnattr_setflags(&spawn.attributes, flags), "posix_spawnattr_setflags");
    const int error = ::posix_spawn(&pid, relayPath.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
    if (error != 0) {
        pid = -1;
        fail("cannot start the relay " + relayPath, error);
    }

#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        pidfd = settle(static_cast<int>(fd), "pidfd_open");
    }
#endif
    channel = std::move(output.read);
    if (::fcntl(channel.get(), F_SETFL, O_NONBLOCK) != 0) {
        fail("fcntl(O_NONBLOCK)", errno);
    }
    input = std::move(stdinPipe.write);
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

bool Run::Impl::reapIfEnded(bool blocking)
{
    if (reaped) {
        return true;
    }
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(pid, &status, blocking ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        fail("waitpid(relay)", errno);
    }
    if (got == 0) {
        return false;
    }
    reaped = true;
    outcome.emplace();
    if (WIFEXITED(status)) {
        outcome->exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        outcome->signal = WTERMSIG(status);
    }
    return true;
}

Outcome Run::Impl::finish(const OutputHandler& onOutput)
{
    // Everything the relay wrote is in the pipe now. Whatever a child that
    // outlived the relay writes later is not the relay's, and no end of file
    // can be waited for while that child holds the channel.
    readChannel(onOutput);
    channel.reset();
    block.unlink();
    outcome->status = block.byte(0);
    outcome->marker = block.byte(1);
    outcome->zeroByte = stream.held();
    finished = true;
    return *outcome;
}

Run::Run(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
Run::~Run() = default;
Run::Run(Run&&) noexcept = default;
Run& Run::operator=(Run&&) noexcept = default;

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
    if (run.reaped) {
        return run.finish(onOutput);
    }
    if (run.block.byte(1) == markerAttached) {
        run.block.unlink(); // the relay holds it now; nothing is left behind if we die
    }
    pollfd watch[2];
    nfds_t count = 0;
    if (run.channel) {
        watch[count++] = {run.channel.get(), POLLIN, 0};
    }
    int wait = static_cast<int>(timeout.count());
    if (run.pidfd) {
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
    if (run.channel && watch[0].revents != 0) {
        run.readChannel(onOutput);
    }
    // With a pidfd, poll has said whether the relay has ended; without one, ask.
    const bool relayMayHaveEnded = !run.pidfd || watch[count - 1].revents != 0;
    if (!relayMayHaveEnded || !run.reapIfEnded(false)) {
        return std::nullopt;
    }
    return run.finish(onOutput);
}

void Run::writeInput(std::string_view bytes)
{
    if (!impl_->input) {
        throw Error("the child's standard input is not a pipe of this run, or was closed");
    }
    writeAll(impl_->input.get(), bytes);
}

void Run::closeInput()
{
    impl_->input.reset();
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

} // namespace relay
