/*
 * Starts the test programs and gives their tests shared helpers for running the relay, reading
 * process state and setting up shared memory. main stores the program paths in three globals
 * before RUN_ALL_TESTS, and helpers such as child and injectedRelay read them through accessors,
 * so a path that was not given shows up as a failure in the test that needs it. The process
 * helpers have a Windows and a POSIX form behind the same names, the latter relying on /proc.
 * Around the whole run, a global environment compares the open descriptors and looks for leftover
 * shared memory on systems other than Windows.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace support {

std::string g_relayPath;
std::string g_childPath;
std::string g_relayRunPath;

// ADD_FAILURE is not fatal: the test is marked failed but goes on, and the caller gets the empty
// path back.
static const std::string& required(const std::string& path, const char* option)
{
    if (path.empty()) {
        ADD_FAILURE() << "no " << option << "=PATH was given; run the tests through ctest";
    }
    return path;
}

std::string relayPath()
{
    return required(g_relayPath, "--relay");
}

std::string childPath()
{
    return required(g_childPath, "--child");
}

std::string relayRunPath()
{
    return required(g_relayRunPath, "--relay-run");
}

relay::Options child(const std::vector<std::string>& operations)
{
    relay::Options options;
    options.relay = relayPath();
    // The child's own path comes first and the operations follow in order, so callers pass plain
    // words and leave the quoting to quoteCommandLine.
    std::vector<std::string> words{childPath()};
    words.insert(words.end(), operations.begin(), operations.end());
    options.commandLine = relay::quoteCommandLine(words);
    return options;
}

Result run(const relay::Options& options)
{
    // Declared before running, so it is destroyed after it: the callback holds a reference to this
    // object and appends each piece of output to it.
    Result result;
    relay::Run running(options);
    result.outcome = running.wait([&](std::string_view bytes) { result.output.append(bytes); });
    return result;
}

// Creates a new named shared block and copies bytes into it. A failure is recorded in the test and
// leaves name_ empty, which the destructor takes as nothing to release. Empty bytes fail too,
// since neither system maps a length of zero.
OwnBlock::OwnBlock(const std::string& name, const std::string& bytes) : size_(bytes.size())
{
#ifdef _WIN32
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(bytes.size()), name.c_str());
    // For a name already in use Windows returns a valid handle to the existing object and sets
    // ERROR_ALREADY_EXISTS. That counts as a failure here, so the handle must still be closed.
    if (mapping == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        ADD_FAILURE() << "CreateFileMappingA(" << name << "): error " << GetLastError();
        if (mapping != nullptr) {
            CloseHandle(mapping);
        }
        return;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes.size());
    if (view == nullptr) {
        ADD_FAILURE() << "MapViewOfFile(" << name << "): error " << GetLastError();
        CloseHandle(mapping);
        return;
    }
    mapping_ = mapping;
#else
    // O_EXCL refuses a name that exists, so the block is never one that another process made.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "shm_open(" << name << "): " << std::strerror(errno);
        return;
    }
    void* view = MAP_FAILED;
    // A new object has size 0, so it must be given its length before it is mapped; touching pages
    // beyond its end would raise SIGBUS. On failure the name is unlinked as well, as it would
    // otherwise outlive the process.
    if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 ||
        (view = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
        ADD_FAILURE() << "the block " << name << ": " << std::strerror(errno);
        close(fd);
        shm_unlink(name.c_str());
        return;
    }
    descriptor_ = fd;
#endif
    // Set only once the mapping has succeeded, because a non-empty name tells the destructor that
    // there is something to release.
    name_ = name;
    bytes_ = static_cast<volatile char*>(view);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes_[i] = bytes[i];
    }
}

OwnBlock::~OwnBlock()
{
    if (name_.empty()) {
        return;
    }
#ifdef _WIN32
    UnmapViewOfFile(const_cast<char*>(bytes_));
    CloseHandle(static_cast<HANDLE>(mapping_));
#else
    munmap(const_cast<char*>(bytes_), size_);
    close(descriptor_);
    shm_unlink(name_.c_str());
#endif
}

relay::Options OwnBlock::options(relay::Options options) const
{
    // The callback captures a copy of the name, not this object, so the options hold no pointer
    // into the block.
    const std::string name = name_;
    options.arguments = [name](const std::string&, const std::string& channel) {
        return std::vector<std::string>{name, channel};
    };
    return options;
}

// Must be called while a test is running, as there is no current test info otherwise. The slash in
// a parameterized test's name would read as a directory: test Works/0 with name log.txt gives
// relay-test-Works-0-log.txt. A file left by an earlier run is removed, so the returned path
// starts out unused.
std::filesystem::path scratchFile(const std::string& name)
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string testName = test->name();
    std::replace(testName.begin(), testName.end(), '/', '-');
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("relay-test-" + testName + "-" + name);
    std::filesystem::remove(path);
    return path;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // char may be signed, and a negative value would index before the table. As unsigned, 0xFF
        // splits into 15 and 15 and gives "ff".
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string block(const std::string& text, char abortByte)
{
    std::string bytes = "\xFF";
    // Appended as a char, since a zero inside the literal would end the string there. block("ab",
    // 'x') is five bytes: FF 00 78 61 62.
    bytes += '\0';
    bytes += abortByte;
    return bytes + text;
}

#ifdef _WIN32
bool underWine()
{
    // Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the symbol
    // is the test.
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

int wineMajorVersion()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    using Version = const char*(__cdecl*)();
    const auto version = ntdll == nullptr ? nullptr
                                          : reinterpret_cast<Version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
    // atoi stops at the first character that is not a digit, so "9.0" gives 9; 0 means not under
    // Wine.
    return version == nullptr ? 0 : std::atoi(version());
}

bool processExists(long pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    // A process object remains after its process ends while handles to it are open, so opening it
    // proves nothing. The handle is signalled at exit, and a wait of zero that times out means
    // still running.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

void killProcess(long pid)
{
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process != nullptr) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

std::chrono::duration<double> processCpuTime()
{
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // FILETIME holds a 64-bit count in two halves. High 1 and low 0 make 4294967296 ticks, about
    // 429.5 seconds.
    auto ticks = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return std::chrono::duration<double>(static_cast<double>(ticks(kernel) + ticks(user)) / 1e7); // 100 ns ticks
}
#else
std::chrono::duration<double> processCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::duration<double>(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
}

bool underWine()
{
    return false;
}

int wineMajorVersion()
{
    return 0;
}

// Gives the state letter from the process's stat file, or 0 if the file cannot be opened or is too
// short.
char processState(long pid)
{
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    char text[1024] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    const std::string line(text, got);
    const std::size_t after = line.rfind(')'); // the name may hold anything but ends at the last ')'
    // A space separates the ')' from the state: in "12 (sh) S 1" the ')' is at 6 and the letter at
    // 8.
    return after == std::string::npos || after + 2 >= line.size() ? 0 : line[after + 2];
}

bool processExists(long pid)
{
    // A child of ours that has ended but is not reaped still answers kill(0).
    int status = 0;
    // This reaps a child that has ended, so its exit status is gone for any later waitpid. A
    // running child gives 0 and a process that is not our child gives -1; both go on to the checks
    // below.
    if (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid)) {
        return false;
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    // A zombie (reparented, not yet reaped) has ended too.
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    char state = '?';
    const int matched = std::fscanf(file, "%*d %*s %c", &state);
    std::fclose(file);
    return matched == 1 && state != 'Z' && state != 'X';
}

static bool canTrace()
{
    // Tried once per program and remembered. The trial run is needed because strace may be
    // installed where tracing is not permitted.
    static const bool can = access("/usr/bin/strace", X_OK) == 0 &&
                            std::system("/usr/bin/strace -D -qq -o /dev/null /bin/true >/dev/null 2>&1") == 0;
    return can;
}

// Writes a shell script that runs the relay under strace with the given fault injection, and
// returns its path for use in place of the relay's. An empty string means tracing is impossible
// here, so callers must check for it. The injection goes into the script unquoted and must hold no
// blanks or shell characters.
std::string injectedRelay(const std::string& injection)
{
    if (!canTrace()) {
        return "";
    }
    std::string name = injection;
    // Makes the injection fit for a file name: "read:error=EIO:when=2+" becomes
    // "read-error-EIO-when-2-".
    std::replace_if(name.begin(), name.end(), [](char c) { return c == ':' || c == '=' || c == '+'; }, '-');
    const std::filesystem::path wrapper = scratchFile("inject-" + name + ".sh");
    {
        // The inner scope closes the stream, so the script is completely written before anyone can
        // run it.
        std::ofstream out(wrapper);
        // -D: strace traces from a grandchild, so the relay's own process
        // is the one the library started. LeakSanitizer cannot work under a
        // tracer (a sanitized build), so it is left out of these runs.
        out << "#!/bin/sh\nASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; export ASAN_OPTIONS\n"
            << "exec /usr/bin/strace -D -qq -o /dev/null -e inject=" << injection << " '"
            << relayPath() << "' \"$@\"\n";
    }
    // A file made by ofstream has no execute permission, and the script is started as a program.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    return wrapper.string();
}

// Counts how often the named system call appears in a trace of a relay started without arguments;
// -1 means that no count could be made.
int callsBeforeTheRelay(const std::string& call)
{
    if (!canTrace()) {
        return -1;
    }
    // Without arguments the relay ends in its first step, before any call of
    // its own: what it made is the loader's.
    const std::filesystem::path trace = scratchFile("calls-" + call + ".txt");
    const std::string command = "/usr/bin/strace -qq -o '" + trace.string() + "' -e trace=" + call + " '" +
                                relayPath() + "' >/dev/null 2>&1";
    // Only a failure to start the shell is checked; the relay's own exit status does not matter,
    // as the trace file holds the answer.
    if (std::system(command.c_str()) == -1) {
        return -1;
    }
    std::ifstream in(trace);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        // The match is at the start of the line and includes the parenthesis, so for "mmap"
        // neither "munmap(" nor "mmap2(" counts.
        count += line.rfind(call + "(", 0) == 0 ? 1 : 0;
    }
    std::filesystem::remove(trace);
    return count;
}

void killProcess(long pid)
{
    if (pid > 0) { // never -1 or 0: those name every process, or our own group
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
}
#endif

namespace {

// After every test program: no descriptor that was not open at its start,
// and no shared-memory object named after this process.
class NothingLeftBehind : public ::testing::Environment {
public:
    void SetUp() override { before_ = openDescriptors(); }
    void TearDown() override
    {
#ifndef _WIN32
        EXPECT_EQ(openDescriptors(), before_) << "descriptors left open";
        // The closing dash keeps other processes out: for process 12, "relay-12-" does not match
        // "relay-123-a".
        const std::string prefix = "relay-" + std::to_string(getpid()) + "-";
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
            EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u)
                << "shared-memory object left behind: " << entry.path();
        }
#endif
    }

private:
    static std::set<std::string> openDescriptors()
    {
        std::set<std::string> names;
#ifndef _WIN32
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            names.insert(entry.path().filename().string());
        }
        // The listing's own descriptor is gone once the listing is done.
        std::set<std::string> stillOpen;
        for (const std::string& name : names) {
            if (fcntl(std::stoi(name), F_GETFD) >= 0) {
                stillOpen.insert(name);
            }
        }
        return stillOpen;
#else
        return names;
#endif
    }

    std::set<std::string> before_;
};

// Initialized before main runs, which registers the environment ahead of RUN_ALL_TESTS. GoogleTest
// owns the object and deletes it.
const auto* const g_nothingLeftBehind = ::testing::AddGlobalTestEnvironment(new NothingLeftBehind);

} // namespace

} // namespace support

namespace {

// CTest hands a Windows build under Wine the paths of the build machine;
// Wine shows its root as drive Z:.
std::string programPath(const std::string& path)
{
#ifdef _WIN32
    // "/build/relay.exe" becomes "Z:/build/relay.exe"; a path that does not begin with a slash is
    // kept as it is.
    if (!path.empty() && path[0] == '/') {
        return "Z:" + path;
    }
#endif
    return path;
}

} // namespace

// The paths of the programs under test come from the command line, after
// GoogleTest has taken its own options.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // The '=' is part of the prefix, so "--relay-run=" cannot be taken for "--relay=". The
        // numbers given to substr are the prefix lengths, 8 and 12.
        if (argument.rfind("--relay=", 0) == 0) {
            support::g_relayPath = programPath(argument.substr(8));
        } else if (argument.rfind("--child=", 0) == 0) {
            support::g_childPath = programPath(argument.substr(8));
        } else if (argument.rfind("--relay-run=", 0) == 0) {
            support::g_relayRunPath = programPath(argument.substr(12));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argument.c_str());
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
