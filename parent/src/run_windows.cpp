// The parent side on Windows: a named file mapping for the control block, an
// anonymous pipe for the output channel, CreateProcessA for the relay.
#include "common.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <utility>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace relay {

const std::uint32_t relayFailureExitCode = 0xFFFFFFFFu;

namespace {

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
    return message + " (" + std::to_string(error) + ")";
}

[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError())
{
    throw Error(what + ": " + systemText(error));
}

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset(HANDLE handle = nullptr)
    {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

// A pipe of which only the end named by `inheritRead` can be inherited. Both
// are made non-inheritable, so that our own end never is, not even for the
// moment in which another thread may be starting another run's relay.
Pipe makePipe(bool inheritRead)
{
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        fail("CreatePipe");
    }
    Pipe pipe{UniqueHandle(readEnd), UniqueHandle(writeEnd)};
    if (!SetHandleInformation(inheritRead ? readEnd : writeEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        fail("SetHandleInformation");
    }
    return pipe;
}

// The handles a relay may inherit, and nothing else of this process: the
// system's list of them for CreateProcess.
class InheritedHandles {
public:
    explicit InheritedHandles(const std::vector<HANDLE>& candidates)
    {
        for (HANDLE handle : candidates) {
            DWORD flags = 0;
            if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetHandleInformation(handle, &flags) &&
                (flags & HANDLE_FLAG_INHERIT) != 0 &&
                std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
                handles_.push_back(handle);
            }
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            fail("InitializeProcThreadAttributeList");
        }
        if (!handles_.empty() && !UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                            handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = GetLastError();
            DeleteProcThreadAttributeList(list_);
            fail("UpdateProcThreadAttribute(PROC_THREAD_ATTRIBUTE_HANDLE_LIST)", error);
        }
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() { DeleteProcThreadAttributeList(list_); }

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }
    bool empty() const { return handles_.empty(); }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Feeds the child's standard input from a queue on a thread of its own, as an
// anonymous pipe has no non-blocking writes: writeInput never waits for the
// child to read.
class InputFeeder {
public:
    explicit InputFeeder(UniqueHandle pipe) : pipe_(std::move(pipe))
    {
        thread_ = UniqueHandle(CreateThread(nullptr, 0, &InputFeeder::start, this, 0, nullptr));
        if (!thread_) {
            fail("CreateThread(input feeder)");
        }
    }
    InputFeeder(const InputFeeder&) = delete;
    InputFeeder& operator=(const InputFeeder&) = delete;
    ~InputFeeder()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // A write blocked on a child that no longer reads is cancelled.
        while (WaitForSingleObject(thread_.get(), 1) == WAIT_TIMEOUT) {
            CancelSynchronousIo(thread_.get());
        }
    }

    // Returns the failure that ended the feeding, if one has.
    std::string add(std::string_view bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_.empty()) {
            queue_.append(bytes);
        }
        wake_.notify_all();
        return failure_;
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        wake_.notify_all();
    }
    std::size_t pending() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size() + inFlight_;
    }
    std::string failure() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    static DWORD WINAPI start(LPVOID self)
    {
        static_cast<InputFeeder*>(self)->feed();
        return 0;
    }

    void feed()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || closing_ || !queue_.empty(); });
            if (stopping_ || (queue_.empty() && closing_)) {
                break;
            }
            std::string chunk;
            chunk.swap(queue_);
            inFlight_ = chunk.size();
            lock.unlock();
            std::string_view rest = chunk;
            DWORD error = 0;
            while (!rest.empty()) {
                DWORD put = 0;
                if (!WriteFile(pipe_.get(), rest.data(), static_cast<DWORD>(rest.size()), &put, nullptr)) {
                    error = GetLastError();
                    break;
                }
                rest.remove_prefix(put);
            }
            lock.lock();
            inFlight_ = 0;
            if (error != 0) {
                failure_ = "WriteFile(the child's standard input): " + systemText(error) + "; " +
                           std::to_string(rest.size() + queue_.size()) + " bytes were not delivered";
                queue_.clear();
                break;
            }
        }
        pipe_.reset(); // the child sees the end of its input
    }

    UniqueHandle pipe_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string queue_;
    std::size_t inFlight_ = 0;
    std::string failure_;
    bool closing_ = false;
    bool stopping_ = false;
    UniqueHandle thread_;
};

// The control block: a named mapping of the paging file. The name goes when
// the last handle to it is closed, ours or the relay's.
class SharedBlock {
public:
    SharedBlock(const std::string& bytes, const std::optional<std::string>& chosenName)
    {
        if (bytes.empty()) {
            throw Error("a control block on Windows cannot be empty: CreateFileMappingA takes no size 0");
        }
        static std::atomic<unsigned> sequence{0};
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            name_ = "relay-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(sequence++) + "-" +
                    std::to_string(random() & 0xFFFFFFu);
            if (chosenName) {
                name_ = *chosenName;
                attempt = 16; // the parent's own name: one try
            }
            // No security attributes: the default DACL of our token, which
            // grants access to this user (and the system) only.
            HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                static_cast<DWORD>(bytes.size()), name_.c_str());
            const DWORD error = GetLastError();
            if (mapping == nullptr) {
                fail("CreateFileMappingA(" + name_ + ")", error);
            }
            mapping_ = UniqueHandle(mapping);
            if (error != ERROR_ALREADY_EXISTS) {
                break;
            }
            mapping_.reset();
            if (attempt == 16) {
                fail("CreateFileMappingA(" + name_ + ")", error);
            }
        }
        void* view = MapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (view == nullptr) {
            fail("MapViewOfFile(" + name_ + ")");
        }
        view_ = detail::BlockView(view, bytes.size());
        view_.fill(bytes);
    }
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;
    ~SharedBlock()
    {
        if (view_.address() != nullptr) {
            UnmapViewOfFile(view_.address());
        }
    }

    std::optional<std::uint8_t> byte(std::size_t offset) const { return view_.byte(offset); }
    void store(std::size_t offset, std::uint8_t value) { view_.store(offset, value); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    UniqueHandle mapping_;
    detail::BlockView view_;
};

bool hasConsole()
{
    return GetConsoleCP() != 0;
}

} // namespace

struct Run::Impl {
    Options options;
    SharedBlock block;
    UniqueHandle channel; // read end
    std::unique_ptr<InputFeeder> input; // with Input::pipe
    std::string inputFailure;
    UniqueHandle process;
    DWORD processId = 0;
    bool ended = false;
    bool finished = false;
    detail::ZeroHoldback stream;
    Outcome outcome;
    std::vector<char> buffer = std::vector<char>(65536);

    explicit Impl(const Options& given) : options(given), block(detail::blockBytes(given), given.mappingName)
    {
        start();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl()
    {
        if (process && !ended) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5000);
        }
    }

    void start();
    bool readChannel(const OutputHandler& onOutput);
    Outcome finish(const OutputHandler& onOutput);
};

// The environment block CreateProcessA takes: each NAME=value and its zero
// byte, then one more zero byte.
std::string environmentBlock(const std::vector<std::string>& entries)
{
    std::string block;
    for (const std::string& entry : entries) {
        if (entry.find('\0') != std::string::npos) {
            throw Error("an environment entry holds a zero byte: " + entry.substr(0, entry.find('\0')));
        }
        block += entry;
        block += '\0';
    }
    if (entries.empty()) {
        block += '\0';
    }
    block += '\0';
    return block;
}

void Run::Impl::start()
{
    detail::checkWorkingDirectory(options);
    const std::string relayPath = std::filesystem::absolute(detail::relayToRun(options)).string();
    Pipe output = makePipe(false);
    Pipe stdinPipe;
    UniqueHandle nullInput;
    HANDLE stdinHandle = GetStdHandle(STD_INPUT_HANDLE);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    switch (options.input) {
    case Input::null:
        nullInput = UniqueHandle(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                             OPEN_EXISTING, 0, nullptr));
        if (!nullInput) {
            fail("CreateFileA(NUL)");
        }
        stdinHandle = nullInput.get();
        break;
    case Input::pipe:
        stdinPipe = makePipe(true);
        stdinHandle = stdinPipe.read.get();
        break;
    case Input::closed: stdinHandle = nullptr; break;
    case Input::inherit: break;
    }

    // A handle value crosses as a 32-bit number, whatever the pointer size.
    const std::string channelText =
        std::to_string(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(output.write.get())));
    std::vector<std::string> arguments = {block.name(), channelText};
    if (options.arguments) {
        arguments = options.arguments(block.name(), channelText);
    }
    std::string commandLine = quoteWord(relayPath);
    for (const std::string& argument : arguments) {
        commandLine += " " + quoteWord(argument);
    }
    std::string environment;
    if (options.environment) {
        environment = environmentBlock(*options.environment);
    }
    const std::string directory = options.workingDirectory ? options.workingDirectory->string() : std::string();

    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdinHandle;
    startup.StartupInfo.hStdOutput = options.closeRelayOutputs ? nullptr : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = options.closeRelayOutputs ? nullptr : GetStdHandle(STD_ERROR_HANDLE);
    // The relay inherits the handles of its own run and nothing else, so that
    // runs started at once from several threads never hold each other's pipes.
    const InheritedHandles inherited({output.write.get(), stdinHandle, startup.StartupInfo.hStdOutput,
                                      startup.StartupInfo.hStdError});
    startup.lpAttributeList = inherited.list();
    // The relay always has a console to share with its child, so that the
    // Ctrl+Break of an abort can be sent: a hidden one of its own when asked
    // for one, or when we have none. Never DETACHED_PROCESS.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (options.ownProcessGroup) {
        flags |= CREATE_NEW_PROCESS_GROUP;
    }
    if (options.ownConsole || !hasConsole()) {
        flags |= CREATE_NO_WINDOW;
    }
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(relayPath.c_str(), commandLine.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                        options.environment ? environment.data() : nullptr,
                        options.workingDirectory ? directory.c_str() : nullptr, &startup.StartupInfo, &started)) {
        fail("cannot start the relay " + relayPath);
    }
    CloseHandle(started.hThread);
    process = UniqueHandle(started.hProcess);
    processId = started.dwProcessId;
    channel = std::move(output.read);
    if (stdinPipe.write) {
        input = std::make_unique<InputFeeder>(std::move(stdinPipe.write));
    }
}

// Reads what the channel holds now, without blocking: an anonymous pipe has
// no non-blocking mode, so ask how much is there first. Returns whether
// anything was read.
// Reads what the channel holds now and no more: bytes that go on trickling
// in while we read wait for the next call, so that a gathered burst is handed
// on in one piece even when our own calls are slow.
bool Run::Impl::readChannel(const OutputHandler& onOutput)
{
    if (!channel) {
        return false;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(channel.get(), nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_BROKEN_PIPE) {
            fail("PeekNamedPipe(output channel)", error);
        }
        channel.reset(); // every write end is closed
        return false;
    }
    const bool any = available > 0;
    while (available > 0) {
        DWORD got = 0;
        const DWORD want = available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
        if (!ReadFile(channel.get(), buffer.data(), want, &got, nullptr)) {
            fail("ReadFile(output channel)");
        }
        if (got == 0) {
            break;
        }
        stream.deliver(buffer.data(), got, onOutput);
        available -= got;
    }
    return any;
}

Outcome Run::Impl::finish(const OutputHandler& onOutput)
{
    // The relay has gone, and with it the channel's only writer: take what it
    // left, however slowly it is read.
    while (readChannel(onOutput)) {
    }
    channel.reset();
    if (input) {
        const std::size_t left = input->pending();
        inputFailure = input->failure();
        if (left > 0 && inputFailure.empty()) {
            inputFailure = "the run ended with " + std::to_string(left) +
                           " bytes of the child's standard input not delivered";
        }
        input.reset();
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
        fail("GetExitCodeProcess(relay)");
    }
    outcome.exitCode = code;
    outcome.status = block.byte(0);
    outcome.marker = block.byte(1);
    outcome.zeroByte = stream.held();
    if (outcome.ending() == Ending::launchFailed) {
        outcome.launchProblem = detail::launchProblem(options);
    }
    finished = true;
    return outcome;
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (run.options.gather.count() > 0 && run.channel) {
            // Once the first bytes of a burst are there, let more come, up to
            // the gather time; the relay's end cuts the wait short.
            DWORD available = 0;
            if (PeekNamedPipe(run.channel.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
                const auto gather = std::chrono::duration_cast<std::chrono::milliseconds>(run.options.gather).count();
                WaitForSingleObject(run.process.get(), static_cast<DWORD>(gather > 0 ? gather : 1));
            }
        }
        const bool any = run.readChannel(onOutput);
        // The relay's end, then a drain, ends the stream: a child that holds
        // the channel after the relay has gone cannot keep us waiting.
        if (WaitForSingleObject(run.process.get(), any ? 0 : 1) == WAIT_OBJECT_0) {
            run.ended = true;
            return run.finish(onOutput);
        }
        if (any || (timeout.count() >= 0 && std::chrono::steady_clock::now() >= deadline)) {
            return std::nullopt;
        }
    }
}

void Run::writeInput(std::string_view bytes)
{
    Impl& run = *impl_;
    if (!run.inputFailure.empty()) {
        throw Error(run.inputFailure);
    }
    if (!run.input) {
        throw Error("the child's standard input is not a pipe of this run, or was closed");
    }
    const std::string failure = run.input->add(bytes);
    if (!failure.empty()) {
        run.inputFailure = failure;
        throw Error(failure);
    }
}

void Run::closeInput()
{
    if (impl_->input) {
        impl_->input->close();
    }
}

std::size_t Run::pendingInput() const
{
    return impl_->input ? impl_->input->pending() : 0;
}

void Run::closeOutput()
{
    impl_->channel.reset();
}

long Run::relayProcessId() const
{
    return static_cast<long>(impl_->processId);
}

const std::string& Run::mappingName() const
{
    return impl_->block.name();
}

namespace detail {

// Why the program a failed launch named could not be started, as far as this
// side can see: the relay's CreateProcessA looks a bare name up with ".exe".
std::string launchProblem(const Options& options)
{
    const std::string program = firstWord(commandText(options));
    if (program.empty()) {
        return "the command line names no program";
    }
    if (program.find_first_of("\\/:") != std::string::npos) {
        std::error_code error;
        const bool found = std::filesystem::exists(program, error) || std::filesystem::exists(program + ".exe", error);
        return program + (found ? ": it exists, yet could not be started (not a program of this system?)" : ": no such file");
    }
    char path[MAX_PATH];
    if (SearchPathA(nullptr, program.c_str(), ".exe", MAX_PATH, path, nullptr) == 0) {
        return program + ": not found on PATH";
    }
    return program + ": found as " + path + ", yet it could not be started";
}

} // namespace detail

} // namespace relay
