// The parent side on Windows: a named file mapping for the control block, an
// anonymous pipe for the output channel, CreateProcessA for the relay.
#include "common.h"

#include <atomic>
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

// A pipe of which only the end named by `inheritRead` can be inherited.
Pipe makePipe(bool inheritRead)
{
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0)) {
        fail("CreatePipe");
    }
    Pipe pipe{UniqueHandle(readEnd), UniqueHandle(writeEnd)};
    if (!SetHandleInformation(inheritRead ? writeEnd : readEnd, HANDLE_FLAG_INHERIT, 0)) {
        fail("SetHandleInformation");
    }
    return pipe;
}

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
    SharedBlock block;
    UniqueHandle channel; // read end
    UniqueHandle input;   // write end of the child's standard input, with Input::pipe
    UniqueHandle process;
    DWORD processId = 0;
    bool ended = false;
    bool finished = false;
    detail::ZeroHoldback stream;
    Outcome outcome;
    std::vector<char> buffer = std::vector<char>(65536);

    explicit Impl(const Options& options) : block(detail::blockBytes(options), options.mappingName) { start(options); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl()
    {
        if (process && !ended) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5000);
        }
    }

    void start(const Options& options);
    bool readChannel(const OutputHandler& onOutput);
    Outcome finish(const OutputHandler& onOutput);
};

void Run::Impl::start(const Options& options)
{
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
    const std::string relayPath = options.relay.string();
    std::string commandLine = quoteWord(relayPath);
    for (const std::string& argument : arguments) {
        commandLine += " " + quoteWord(argument);
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = stdinHandle;
    startup.hStdOutput = options.closeRelayOutputs ? nullptr : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = options.closeRelayOutputs ? nullptr : GetStdHandle(STD_ERROR_HANDLE);
    // The relay always has a console to share with its child, so that the
    // Ctrl+Break of an abort can be sent: a hidden one of its own when asked
    // for one, or when we have none. Never DETACHED_PROCESS.
    DWORD flags = 0;
    if (options.ownProcessGroup) {
        flags |= CREATE_NEW_PROCESS_GROUP;
    }
    if (options.ownConsole || !hasConsole()) {
        flags |= CREATE_NO_WINDOW;
    }
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(relayPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup, &started)) {
        fail("cannot start the relay " + relayPath);
    }
    CloseHandle(started.hThread);
    process = UniqueHandle(started.hProcess);
    processId = started.dwProcessId;
    channel = std::move(output.read);
    input = std::move(stdinPipe.write);
}

// Reads what the channel holds now, without blocking: an anonymous pipe has
// no non-blocking mode, so ask how much is there first. Returns whether
// anything was read.
bool Run::Impl::readChannel(const OutputHandler& onOutput)
{
    bool any = false;
    while (channel) {
        DWORD available = 0;
        if (!PeekNamedPipe(channel.get(), nullptr, 0, nullptr, &available, nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_BROKEN_PIPE) {
                fail("PeekNamedPipe(output channel)", error);
            }
            channel.reset(); // every write end is closed
            break;
        }
        if (available == 0) {
            break;
        }
        DWORD got = 0;
        const DWORD want = available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
        if (!ReadFile(channel.get(), buffer.data(), want, &got, nullptr)) {
            fail("ReadFile(output channel)");
        }
        stream.deliver(buffer.data(), got, onOutput);
        any = true;
    }
    return any;
}

Outcome Run::Impl::finish(const OutputHandler& onOutput)
{
    readChannel(onOutput);
    channel.reset();
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
        fail("GetExitCodeProcess(relay)");
    }
    outcome.exitCode = code;
    outcome.status = block.byte(0);
    outcome.marker = block.byte(1);
    outcome.zeroByte = stream.held();
    finished = true;
    return outcome;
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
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
    if (!impl_->input) {
        throw Error("the child's standard input is not a pipe of this run, or was closed");
    }
    while (!bytes.empty()) {
        DWORD put = 0;
        if (!WriteFile(impl_->input.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
            fail("WriteFile(the child's standard input)");
        }
        bytes.remove_prefix(put);
    }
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
    return static_cast<long>(impl_->processId);
}

const std::string& Run::mappingName() const
{
    return impl_->block.name();
}

} // namespace relay
