// The parent side's system calls on Windows: a named mapping of the paging
// file for the control block, named pipes with overlapped ends of ours for
// the channel, the relay's standard error and the child's input (so that no
// read or write of ours ever blocks), CreateProcessW for the relay, in a job
// object of its own. Text is UTF-8 and goes to the system as UTF-16.
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace relay {

const std::uint32_t relayFailureExitCode = 0xFFFFFFFFu;

namespace detail {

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

// Cancels an overlapped operation still in flight and waits until it has
// settled, so that its buffer and OVERLAPPED may go.
void settleCancelled(HANDLE handle, OVERLAPPED& overlapped) noexcept
{
    CancelIoEx(handle, &overlapped);
    DWORD moved = 0;
    GetOverlappedResult(handle, &overlapped, &moved, TRUE);
}

[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError())
{
    throw Error(what + ": " + systemText(error));
}

// UTF-8 as UTF-16, or nothing for text that is not UTF-8.
std::optional<std::wstring> tryWiden(std::string_view text)
{
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) != length) {
        return std::nullopt;
    }
    return wide;
}

// UTF-8 as UTF-16; text that is not UTF-8 is an Error that names `what`.
std::wstring widen(std::string_view text, const std::string& what)
{
    std::optional<std::wstring> wide = tryWiden(text);
    if (!wide) {
        throw Error(what + " is not valid UTF-8 text (MultiByteToWideChar(CP_UTF8): " +
                    systemText(ERROR_NO_UNICODE_TRANSLATION) + ")");
    }
    return *wide;
}

// UTF-16 as UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string narrow(std::wstring_view text)
{
    if (text.empty()) {
        return "";
    }
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return "";
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
    return bytes;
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
    void reset(HANDLE handle = nullptr) noexcept
    {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

constexpr DWORD pipeBufferSize = 65536;
constexpr std::size_t channelReadSize = 65536;
constexpr std::size_t diagnosticsReadSize = 4096;
constexpr std::size_t inputWriteSize = 65536;
// How long a killed relay is waited for.
constexpr DWORD killWaitMs = 5000;
// The exit code of what Run::kill ends.
constexpr UINT killedExitCode = 1;

std::string uniqueSuffix()
{
    static std::atomic<unsigned> sequence{0};
    std::random_device random;
    return std::to_string(sequence++) + "-" + std::to_string(random() & 0xFFFFFFu);
}

UniqueHandle makeEvent()
{
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        fail("CreateEventA");
    }
    return event;
}

// A security descriptor that lets the calling thread's user alone at an
// object: the token's user as its owner, and a DACL of one entry that allows
// that user everything. (The default one of a named pipe lets everyone open
// it for reading.) The thread's own token where it impersonates someone (a
// service that starts a run for a client): the library's CreateFileA of the
// pipe is checked against that token, not the process's. It holds its parts
// itself, and so cannot be copied or moved.
class OwnerOnly {
public:
    OwnerOnly()
    {
        HANDLE token = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            if (GetLastError() != ERROR_NO_TOKEN) {
                fail("OpenThreadToken(TOKEN_QUERY)");
            }
            if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
                fail("OpenProcessToken(TOKEN_QUERY)");
            }
        }
        const UniqueHandle tokenHeld(token);
        DWORD size = 0;
        if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            fail("GetTokenInformation(TokenUser)");
        }
        user_.resize(size);
        if (!GetTokenInformation(token, TokenUser, user_.data(), size, &size)) {
            fail("GetTokenInformation(TokenUser)");
        }
        PSID sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
        // The ACL's header and one allowing entry, whose SID takes the place
        // of the entry's last field.
        const DWORD aclSize =
            static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + GetLengthSid(sid);
        acl_.resize((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (!InitializeAcl(acl, aclSize, ACL_REVISION)) {
            fail("InitializeAcl");
        }
        if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid)) {
            fail("AddAccessAllowedAce(the user)");
        }
        if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) {
            fail("InitializeSecurityDescriptor");
        }
        if (!SetSecurityDescriptorOwner(&descriptor_, sid, FALSE)) {
            fail("SetSecurityDescriptorOwner(the user)");
        }
        if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
            fail("SetSecurityDescriptorDacl");
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> user_; // TOKEN_USER, its SID behind it
    std::vector<DWORD> acl_;          // an ACL is DWORD-aligned
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// A pipe whose end of ours is overlapped and whose other end is an ordinary
// handle for the relay (or its child). Neither is inheritable: the other end
// is made so by the caller, at the moment it is handed on.
struct PipeEnds {
    UniqueHandle ours;
    UniqueHandle theirs;
};

// The pipe is this user's alone, never another machine's to reach, and
// has one instance, made here (a name someone else made first is another
// try): no one else can take the instance before our own CreateFileA.
PipeEnds makePipe(bool weRead, const char* what)
{
    OwnerOnly security;
    for (int attempt = 0;; ++attempt) {
        const std::string name = "\\\\.\\pipe\\" + namePrefix() + uniqueSuffix();
        const DWORD openMode = (weRead ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                               FILE_FLAG_FIRST_PIPE_INSTANCE;
        const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
        UniqueHandle ours(CreateNamedPipeA(name.c_str(), openMode, pipeMode, 1, pipeBufferSize, pipeBufferSize, 0,
                                           security.attributes()));
        if (!ours) {
            const DWORD error = GetLastError();
            if ((error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) && attempt < 16) {
                continue; // the name is taken
            }
            fail(std::string("CreateNamedPipeA(") + what + ")", error);
        }
        UniqueHandle theirs(CreateFileA(name.c_str(),
                                        weRead ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                        0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!theirs) {
            fail(std::string("CreateFileA(") + what + ")");
        }
        return {std::move(ours), std::move(theirs)};
    }
}

void makeInheritable(HANDLE handle)
{
    if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        fail("SetHandleInformation");
    }
}

// Our overlapped reading end of a pipe: at most one read in flight, into a
// buffer of its own.
class InboundPipe {
public:
    InboundPipe() = default;
    InboundPipe(UniqueHandle handle, std::size_t size, const char* what)
        : handle_(std::move(handle)), event_(makeEvent()), buffer_(size), what_(what)
    {
    }
    InboundPipe(const InboundPipe&) = delete;
    InboundPipe& operator=(const InboundPipe&) = delete;
    InboundPipe& operator=(InboundPipe&&) = default;
    InboundPipe(InboundPipe&&) = default;
    ~InboundPipe() { close(); }

    bool isOpen() const { return static_cast<bool>(handle_); }
    HANDLE event() const { return event_.get(); }

    // Puts a read in flight unless one is, or one has come in unreturned.
    void post()
    {
        if (!handle_ || pending_ || completed_ || ended_) {
            return;
        }
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        DWORD got = 0;
        if (ReadFile(handle_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), &got, &overlapped_)) {
            completed_ = true;
            done_ = got;
            return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            pending_ = true;
        } else if (error == ERROR_BROKEN_PIPE) {
            ended_ = true;
        } else {
            fail(std::string("ReadFile(") + what_ + ")", error);
        }
    }

    // Whether something is there to be returned by read (bytes or the end).
    bool ready()
    {
        poll();
        return completed_ || ended_;
    }

    std::optional<std::string_view> read()
    {
        if (!handle_) {
            return std::nullopt;
        }
        poll();
        post();
        if (completed_) {
            completed_ = false;
            return std::string_view(buffer_.data(), done_);
        }
        if (ended_) {
            return std::nullopt;
        }
        return std::string_view();
    }

    // What a read in flight has taken counts too: it is settled first, as
    // its completion may be seen a moment after the bytes have moved.
    std::size_t held()
    {
        if (handle_ && pending_) {
            CancelIoEx(handle_.get(), &overlapped_);
            DWORD got = 0;
            const bool done = GetOverlappedResult(handle_.get(), &overlapped_, &got, TRUE) != FALSE;
            const DWORD error = done ? 0 : GetLastError();
            pending_ = false;
            if (done && got > 0) {
                completed_ = true;
                done_ = got;
            } else if (error == ERROR_BROKEN_PIPE) {
                ended_ = true;
            }
        }
        DWORD available = 0;
        if (handle_ && !PeekNamedPipe(handle_.get(), nullptr, 0, nullptr, &available, nullptr)) {
            available = 0; // broken: only what has come in is left
        }
        return (completed_ ? done_ : 0) + available;
    }

    void close() noexcept
    {
        if (handle_ && pending_) {
            settleCancelled(handle_.get(), overlapped_);
            pending_ = false;
        }
        handle_.reset();
    }

private:
    void poll()
    {
        if (!pending_) {
            return;
        }
        DWORD got = 0;
        if (GetOverlappedResult(handle_.get(), &overlapped_, &got, FALSE)) {
            pending_ = false;
            completed_ = true;
            done_ = got;
            return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) {
            return;
        }
        pending_ = false;
        if (error != ERROR_BROKEN_PIPE) {
            fail(std::string("ReadFile(") + what_ + ")", error);
        }
        ended_ = true;
    }

    UniqueHandle handle_;
    UniqueHandle event_;
    OVERLAPPED overlapped_{};
    std::vector<char> buffer_;
    const char* what_ = "";
    bool pending_ = false;
    bool completed_ = false;
    bool ended_ = false;
    std::size_t done_ = 0;
};

// Our overlapped writing end of the child's input: at most one write in
// flight, from a copy of the queue's front.
class OutboundPipe {
public:
    OutboundPipe() = default;
    explicit OutboundPipe(UniqueHandle handle) : handle_(std::move(handle)), event_(makeEvent()) {}
    OutboundPipe(const OutboundPipe&) = delete;
    OutboundPipe& operator=(const OutboundPipe&) = delete;
    OutboundPipe& operator=(OutboundPipe&&) = default;
    OutboundPipe(OutboundPipe&&) = default;
    ~OutboundPipe() { close(); }

    bool isOpen() const { return static_cast<bool>(handle_); }
    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }

    std::size_t offer(std::string_view front, std::string& failure)
    {
        if (!handle_) {
            return 0;
        }
        DWORD put = 0;
        if (pending_) {
            if (GetOverlappedResult(handle_.get(), &overlapped_, &put, FALSE)) {
                pending_ = false;
                return put;
            }
            const DWORD error = GetLastError();
            if (error != ERROR_IO_INCOMPLETE) {
                pending_ = false;
                failure = "WriteFile(the child's standard input): " + systemText(error);
            }
            return 0;
        }
        inFlight_.assign(front.substr(0, inputWriteSize));
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        if (WriteFile(handle_.get(), inFlight_.data(), static_cast<DWORD>(inFlight_.size()), &put, &overlapped_)) {
            return put;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            pending_ = true;
        } else {
            failure = "WriteFile(the child's standard input): " + systemText(error);
        }
        return 0;
    }

    void close() noexcept
    {
        if (handle_ && pending_) {
            settleCancelled(handle_.get(), overlapped_);
            pending_ = false;
        }
        handle_.reset();
    }

private:
    UniqueHandle handle_;
    UniqueHandle event_;
    OVERLAPPED overlapped_{};
    std::string inFlight_;
    bool pending_ = false;
};

// The handles a relay may inherit, and nothing else of this process: the
// system's list of them for CreateProcess. Windows wants each in the list
// once, valid and inheritable.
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

bool hasConsole()
{
    return GetConsoleCP() != 0;
}

// The Unicode environment block CreateProcessW takes: each NAME=value and
// its zero, then one more zero.
std::wstring environmentBlock(const std::vector<std::string>& entries)
{
    std::wstring block;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& entry = entries[i];
        if (entry.find('\0') != std::string::npos) {
            throw Error("an environment entry holds a zero byte: " + entry.substr(0, entry.find('\0')));
        }
        block += widen(entry, "Options::environment's entry " + std::to_string(i));
        block += L'\0';
    }
    if (entries.empty()) {
        block += L'\0';
    }
    block += L'\0';
    return block;
}

UniqueHandle openNul(DWORD access)
{
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle nul(
        CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!nul) {
        fail("CreateFileW(NUL)");
    }
    return nul;
}

} // namespace

long currentProcessId()
{
    return static_cast<long>(GetCurrentProcessId());
}

void removeStaleBlocks() noexcept {}

struct SignalsHeld::Saved {};

SignalsHeld::SignalsHeld() = default;
SignalsHeld::~SignalsHeld() = default;

std::string namePrefix()
{
    return "relay-" + std::to_string(GetCurrentProcessId()) + "-";
}

// ---- The record's parent, the text ----

ParentIdentity::ParentIdentity(bool wanted)
{
    if (!wanted) {
        return;
    }
    // The relay can wait for our end and learn our process id (by which it
    // knows the handle names a process), and do nothing else to us. Made
    // inheritable at the moment it is handed down.
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
        fail("DuplicateHandle(this process, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION)");
    }
    handle_ = self;
    value_ = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(self));
}

ParentIdentity::~ParentIdentity()
{
    release();
}

void ParentIdentity::release() noexcept
{
    if (handle_ != nullptr) {
        CloseHandle(handle_);
        handle_ = nullptr;
    }
}

bool isAbortSignal(int number)
{
    return number >= 0 && number <= 64;
}

bool isKillSignal(int number)
{
    return number >= 1 && number <= 64;
}

std::string systemErrorText(std::uint32_t code)
{
    return systemText(static_cast<DWORD>(code));
}

bool isNotFoundError(std::uint32_t code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

void checkText(const Options& options)
{
    if (!options.controlBlock) {
        widen(options.commandLine, "Options::commandLine");
    }
    if (options.environment) {
        for (std::size_t i = 0; i < options.environment->size(); ++i) {
            widen((*options.environment)[i], "Options::environment's entry " + std::to_string(i));
        }
    }
}

std::optional<std::string> ownEnvironmentValue(const std::string& name)
{
    const std::optional<std::wstring> wideName = tryWiden(name);
    if (!wideName) {
        return std::nullopt;
    }
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wideName->c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return narrow(value);
        }
        value.resize(length);
    }
}

std::filesystem::path pathFromText(const std::string& text)
{
    const std::optional<std::wstring> wide = tryWiden(text);
    return wide ? std::filesystem::path(*wide) : std::filesystem::path(text);
}

// ---- The block ----

struct BlockMapping::State {
    UniqueHandle mapping;
    void* address = nullptr;
    std::size_t size = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State()
    {
        if (address != nullptr) {
            UnmapViewOfFile(address);
        }
    }
};

BlockMapping::BlockMapping() = default;
BlockMapping::~BlockMapping() = default;

bool BlockMapping::create(const std::string& name, std::size_t size)
{
    if (size == 0) {
        throw Error("a control block on Windows cannot be empty: CreateFileMappingA takes no size 0");
    }
    // No security attributes: the default DACL of our token, which grants
    // access to this user (and the system) only. The paging file's pages are
    // committed here: no room is an Error now, not a fault later.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                        name.c_str());
    const DWORD error = GetLastError();
    if (mapping == nullptr) {
        fail("CreateFileMappingA(" + name + ")", error);
    }
    auto state = std::make_unique<State>();
    state->mapping = UniqueHandle(mapping);
    if (error == ERROR_ALREADY_EXISTS) {
        return false; // someone else's: ours is closed again
    }
    void* view = MapViewOfFile(state->mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (view == nullptr) {
        fail("MapViewOfFile(" + name + ")");
    }
    state->address = view;
    state->size = size;
    state_ = std::move(state);
    return true;
}

BlockView BlockMapping::view() const
{
    return state_ ? BlockView(state_->address, state_->size) : BlockView();
}

void BlockMapping::releaseName() noexcept
{
    if (state_) {
        state_->mapping.reset(); // the view stays; the name goes with the relay's handle
    }
}

void BlockMapping::letGo() noexcept {}

// ---- The relay ----

struct RelayProcess::State {
    UniqueHandle process;
    // The job the relay started in, for killCommand; or why there is none.
    UniqueHandle job;
    std::string jobProblem;
    DWORD processId = 0;
    bool ended = false;
    UniqueHandle wakeEvent; // wake(): an auto-reset event that wait watches
    InboundPipe channel;
    InboundPipe diagnostics;
    OutboundPipe input;

    InboundPipe& of(Pipe pipe) { return pipe == Pipe::channel ? channel : diagnostics; }
};

RelayProcess::RelayProcess(const Options& options, const std::filesystem::path& relayPath,
                           const std::string& mappingName, const ParentIdentity& parent)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    PipeEnds output = makePipe(true, "output channel");
    PipeEnds stdinPipe;
    UniqueHandle stdinCopy;
    HANDLE stdinHandle = GetStdHandle(STD_INPUT_HANDLE);
    switch (options.input) {
    case Input::null:
        stdinCopy = openNul(GENERIC_READ);
        stdinHandle = stdinCopy.get();
        break;
    case Input::pipe:
        stdinPipe = makePipe(false, "the child's standard input");
        stdinHandle = stdinPipe.theirs.get();
        break;
    case Input::closed: stdinHandle = nullptr; break;
    case Input::inherit: {
        // Windows passes only inheritable handles: a copy that is.
        DWORD flags = 0;
        if (stdinHandle != nullptr && stdinHandle != INVALID_HANDLE_VALUE && GetHandleInformation(stdinHandle, &flags) &&
            (flags & HANDLE_FLAG_INHERIT) == 0) {
            HANDLE copy = nullptr;
            if (!DuplicateHandle(GetCurrentProcess(), stdinHandle, GetCurrentProcess(), &copy, 0, TRUE,
                                 DUPLICATE_SAME_ACCESS)) {
                fail("DuplicateHandle(standard input)");
            }
            stdinCopy = UniqueHandle(copy);
            stdinHandle = copy;
        }
        break;
    }
    }
    UniqueHandle nulOutput;
    PipeEnds errors;
    if (!options.closeRelayOutputs) {
        nulOutput = openNul(GENERIC_WRITE);
        errors = makePipe(true, "the relay's standard error");
    }

    // A handle value crosses as a 32-bit number, whatever the pointer size.
    const std::string channelText =
        std::to_string(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(output.theirs.get())));
    const std::string relayText = pathText(relayPath);
    std::string commandLine = quoteWord(relayText);
    for (const std::string& argument : relayArguments(options, mappingName, channelText)) {
        commandLine += " " + quoteWord(argument);
    }
    std::wstring wideCommandLine = widen(commandLine, "the relay's command line (Options::arguments)");
    std::wstring environment;
    if (options.environment) {
        environment = environmentBlock(*options.environment);
    }
    const std::wstring directory = options.workingDirectory ? options.workingDirectory->wstring() : std::wstring();
    const std::wstring application = relayPath.wstring();
    HANDLE parentHandle = static_cast<HANDLE>(parent.handle());

    makeInheritable(output.theirs.get());
    if (stdinPipe.theirs) {
        makeInheritable(stdinPipe.theirs.get());
    }
    if (errors.theirs) {
        makeInheritable(errors.theirs.get());
    }
    if (parentHandle != nullptr) {
        makeInheritable(parentHandle);
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdinHandle;
    startup.StartupInfo.hStdOutput = nulOutput.get();
    startup.StartupInfo.hStdError = errors.theirs.get();
    // The relay inherits the handles of its own run and nothing else, so that
    // runs started at once from several threads never hold each other's pipes.
    const InheritedHandles inherited(
        {output.theirs.get(), stdinHandle, nulOutput.get(), errors.theirs.get(), parentHandle});
    startup.lpAttributeList = inherited.list();
    // The relay always has a console to share with its child, so that the
    // Ctrl+Break of an abort can be sent: a hidden one of its own when asked
    // for one, or when we have none. Never DETACHED_PROCESS.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    // A job of its own, so that Run::kill can end the relay's command and
    // all it started: the relay starts suspended until it is in the job.
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    std::string jobProblem;
    if (job) {
        flags |= CREATE_SUSPENDED;
    } else {
        jobProblem = "CreateJobObjectW: " + systemText(GetLastError());
    }
    if (options.ownProcessGroup) {
        flags |= CREATE_NEW_PROCESS_GROUP;
    }
    if (options.ownConsole || !hasConsole()) {
        flags |= CREATE_NO_WINDOW;
    }
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(application.c_str(), wideCommandLine.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                        flags, options.environment ? environment.data() : nullptr,
                        options.workingDirectory ? directory.c_str() : nullptr, &startup.StartupInfo, &started)) {
        const DWORD error = GetLastError();
        if (options.workingDirectory && (error == ERROR_DIRECTORY || error == ERROR_ACCESS_DENIED)) {
            const std::string problem = enterProblem(*options.workingDirectory);
            throw Error("the working directory " + pathText(*options.workingDirectory) + " cannot be entered: " +
                        (problem.empty() ? systemText(error) : problem));
        }
        fail("cannot start the relay " + relayText, error);
    }
    const UniqueHandle thread(started.hThread);
    s.process = UniqueHandle(started.hProcess);
    s.processId = started.dwProcessId;
    if (job) {
        if (!AssignProcessToJobObject(job.get(), s.process.get())) {
            jobProblem = "AssignProcessToJobObject: " + systemText(GetLastError());
            job.reset();
        }
        if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const DWORD error = GetLastError();
            TerminateProcess(s.process.get(), 1);
            WaitForSingleObject(s.process.get(), killWaitMs);
            s.ended = true;
            fail("ResumeThread(relay)", error);
        }
    }
    s.job = std::move(job);
    s.jobProblem = jobProblem;
    s.wakeEvent = UniqueHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!s.wakeEvent) {
        fail("CreateEventW(the run's wake)");
    }
    s.channel = InboundPipe(std::move(output.ours), channelReadSize, "output channel");
    if (errors.ours) {
        s.diagnostics = InboundPipe(std::move(errors.ours), diagnosticsReadSize, "the relay's standard error");
    }
    if (stdinPipe.ours) {
        s.input = OutboundPipe(std::move(stdinPipe.ours));
    }
}

RelayProcess::~RelayProcess()
{
    kill();
}

long RelayProcess::id() const
{
    return static_cast<long>(state_->processId);
}

std::optional<std::string_view> RelayProcess::read(Pipe pipe)
{
    return state_->of(pipe).read();
}

std::size_t RelayProcess::readSize() const
{
    return channelReadSize;
}

std::size_t RelayProcess::held(Pipe pipe)
{
    return state_->of(pipe).held();
}

void RelayProcess::close(Pipe pipe) noexcept
{
    state_->of(pipe).close();
}

bool RelayProcess::isOpen(Pipe pipe) const
{
    return pipe == Pipe::channel ? state_->channel.isOpen() : state_->diagnostics.isOpen();
}

std::size_t RelayProcess::offerInput(std::string_view front, std::string& failure)
{
    return state_->input.offer(front, failure);
}

void RelayProcess::endInput() noexcept
{
    state_->input.close();
}

bool RelayProcess::hasInput() const
{
    return state_->input.isOpen();
}

Activity RelayProcess::wait(bool watchChannel, bool watchInput, std::optional<std::chrono::nanoseconds> timeout)
{
    State& s = *state_;
    Activity seen;
    // What has come in already needs no wait.
    if (watchChannel && s.channel.isOpen()) {
        s.channel.post();
        seen.channel = s.channel.ready();
    }
    if (s.diagnostics.isOpen()) {
        s.diagnostics.post();
        seen.diagnostics = s.diagnostics.ready();
    }
    if (watchInput && s.input.isOpen() && !s.input.pending()) {
        seen.input = true; // no write in flight: the queue may offer one now
    }
    HANDLE handles[5];
    DWORD count = 0;
    handles[count++] = s.process.get();
    handles[count++] = s.wakeEvent.get();
    if (watchChannel && s.channel.isOpen()) {
        handles[count++] = s.channel.event();
    }
    if (s.diagnostics.isOpen()) {
        handles[count++] = s.diagnostics.event();
    }
    if (watchInput && s.input.pending()) {
        handles[count++] = s.input.event();
    }
    DWORD ms = INFINITE;
    if (seen.channel || seen.diagnostics || seen.input) {
        ms = 0;
    } else if (timeout) {
        // Whole milliseconds, rounded up: never wake before the time.
        const long long wanted = (timeout->count() + 999999) / 1000000;
        ms = static_cast<DWORD>(std::min<long long>(wanted, INFINITE - 1));
    }
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, ms);
    if (result == WAIT_FAILED) {
        fail("WaitForMultipleObjects");
    }
    seen.relay = WaitForSingleObject(s.process.get(), 0) == WAIT_OBJECT_0;
    seen.woken = result == WAIT_OBJECT_0 + 1;
    if (watchChannel && s.channel.isOpen()) {
        seen.channel = seen.channel || s.channel.ready();
    }
    if (s.diagnostics.isOpen()) {
        seen.diagnostics = seen.diagnostics || s.diagnostics.ready();
    }
    if (watchInput && s.input.pending()) {
        seen.input = WaitForSingleObject(s.input.event(), 0) == WAIT_OBJECT_0;
    }
    return seen;
}

std::optional<RelayExit> RelayProcess::collectExit()
{
    State& s = *state_;
    if (s.ended || WaitForSingleObject(s.process.get(), 0) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(s.process.get(), &code)) {
        fail("GetExitCodeProcess(relay)");
    }
    s.ended = true;
    RelayExit exit;
    exit.code = code;
    return exit;
}

void RelayProcess::kill() noexcept
{
    State& s = *state_;
    if (s.process && !s.ended) {
        TerminateProcess(s.process.get(), 1);
        WaitForSingleObject(s.process.get(), killWaitMs);
        s.ended = true;
    }
}

bool RelayProcess::running() const
{
    const State& s = *state_;
    return s.process && !s.ended && WaitForSingleObject(s.process.get(), 0) == WAIT_TIMEOUT;
}

RelayExit RelayProcess::killAndCollect()
{
    State& s = *state_;
    RelayExit exit;
    if (s.process && !s.ended) {
        TerminateProcess(s.process.get(), 1);
        WaitForSingleObject(s.process.get(), killWaitMs);
        DWORD code = 0;
        if (GetExitCodeProcess(s.process.get(), &code) && code != STILL_ACTIVE) {
            exit.code = code;
        }
        s.ended = true;
    }
    return exit;
}

void RelayProcess::letGo() noexcept
{
    state_->ended = true; // no fork on Windows; kept for the one lifecycle
}

void RelayProcess::wake() noexcept
{
    if (state_->wakeEvent) {
        SetEvent(state_->wakeEvent.get());
    }
}

bool RelayProcess::pinCommand(std::uint32_t, std::uint32_t, const std::function<bool()>&)
{
    return static_cast<bool>(state_->job); // the job holds the command and all it starts
}

bool RelayProcess::commandPinned() const
{
    return static_cast<bool>(state_->job);
}

bool RelayProcess::endCommandGroup(std::uint32_t, const std::function<bool()>&, std::optional<int>)
{
    return state_->job && TerminateJobObject(state_->job.get(), killedExitCode);
}

bool RelayProcess::jobHoldsAProcess()
{
    State& s = *state_;
    if (!s.job) {
        throw Error("Run::commandLeft: the relay could not be started in a job object of its own (" + s.jobProblem +
                    "), so whether its command is left cannot be told");
    }
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(s.job.get(), JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr)) {
        fail("QueryInformationJobObject(JobObjectBasicAccountingInformation)");
    }
    return accounting.ActiveProcesses > 0;
}

void RelayProcess::killJob()
{
    State& s = *state_;
    if (!s.job) {
        throw Error("Run::kill: the relay could not be started in a job object of its own (" + s.jobProblem +
                    "), so its command cannot be ended");
    }
    if (!TerminateJobObject(s.job.get(), killedExitCode)) {
        fail("TerminateJobObject");
    }
}

// ---- The launch diagnosis ----

bool namesDirectory(const std::string& program)
{
    return program.find_first_of("\\/:") != std::string::npos;
}

// The search for a program without a directory (CreateProcess's): the relay's
// own directory, its working directory, the system directories, then each
// directory of PATH; a name without an extension gets ".exe".
std::vector<std::filesystem::path> programCandidates(const std::string& program, bool hasDirectory,
                                                     const std::optional<std::string>& pathValue,
                                                     const std::filesystem::path& relayPath)
{
    const std::filesystem::path named = pathFromText(program);
    const std::filesystem::path file = named.has_extension() ? named : pathFromText(program + ".exe");
    if (hasDirectory) {
        return {named, file};
    }
    std::vector<std::filesystem::path> candidates;
    candidates.push_back(relayPath.parent_path() / file);
    candidates.push_back(file); // from the working directory
    wchar_t directory[MAX_PATH];
    UINT length = GetSystemDirectoryW(directory, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        candidates.push_back(std::filesystem::path(std::wstring(directory, length)) / file);
    }
    length = GetWindowsDirectoryW(directory, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        candidates.push_back(std::filesystem::path(std::wstring(directory, length)) / file);
    }
    const std::string directories = pathValue.value_or("");
    for (std::size_t begin = 0; begin < directories.size();) {
        std::size_t end = directories.find(';', begin);
        if (end == std::string::npos) {
            end = directories.size();
        }
        std::string entry = directories.substr(begin, end - begin);
        entry.erase(std::remove(entry.begin(), entry.end(), '"'), entry.end());
        if (!entry.empty()) {
            candidates.push_back(pathFromText(entry) / file);
        }
        begin = end + 1;
    }
    return candidates;
}

std::string fileProblem(const std::filesystem::path& file)
{
    const DWORD attributes = GetFileAttributesW(file.wstring().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME
                   ? "no such file"
                   : systemText(error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return "is a directory";
    }
    return "";
}

std::string scriptInterpreter(const std::filesystem::path&)
{
    return ""; // CreateProcess starts no script by its "#!" line
}

std::string enterProblem(const std::filesystem::path& directory)
{
    UniqueHandle opened(CreateFileW(directory.wstring().c_str(), FILE_TRAVERSE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened && GetLastError() == ERROR_ACCESS_DENIED) {
        return systemText(ERROR_ACCESS_DENIED);
    }
    return "";
}

} // namespace detail

} // namespace relay
