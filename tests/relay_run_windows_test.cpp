// relay-run.exe as a Windows user meets it: --abort-after on a silent
// command and on an output that nobody reads, a Ctrl+Break at its console, the
// closing of its console, a reader that goes away, and a parent with no
// console at all.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

namespace {

struct Started {
    HANDLE process = nullptr;
    DWORD processId = 0;
    HANDLE output = nullptr; // read end of relay-run's standard output and error
};

Started startRelayRun(const std::vector<std::string>& words, DWORD flags)
{
    Started started;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&started.output, &writeEnd, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return started;
    }
    SetHandleInformation(started.output, HANDLE_FLAG_INHERIT, 0);
    HANDLE nullInput = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                   0, nullptr);
    std::vector<std::string> all = {support::relayRunPath(), "--relay", support::relayPath()};
    all.insert(all.end(), words.begin(), words.end());
    for (std::string& word : all) {
        if (word == "CHILD") {
            word = support::childPath();
        }
    }
    // UTF-8 words, as Unicode to the system.
    const std::string line = relay::quoteCommandLine(all);
    std::wstring commandLine(line.size() + 1, L'\0');
    commandLine.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, line.data(), static_cast<int>(line.size()), commandLine.data(), static_cast<int>(commandLine.size()))));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullInput;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW(relay-run) failed: " << GetLastError();
    }
    CloseHandle(writeEnd);
    CloseHandle(nullInput);
    CloseHandle(process.hThread);
    started.process = process.hProcess;
    started.processId = process.dwProcessId;
    return started;
}

// Reads what relay-run has written until `done` holds or `limit` passes.
template <typename Done>
bool readUntil(const Started& started, std::string& output, std::chrono::milliseconds limit, Done done)
{
    return support::within(limit, [&] {
        DWORD available = 0;
        while (PeekNamedPipe(started.output, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(started.output, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr)) {
                break;
            }
            output.append(buffer, got);
        }
        return done();
    });
}

// The number after `label` in `seen` ("pid 123"), or -1.
long numberAfter(const std::string& seen, const std::string& label)
{
    const std::size_t at = seen.find(label);
    return at == std::string::npos ? -1 : std::atol(seen.c_str() + at + label.size());
}

// The exit code of relay-run once it has ended within `limit`, without
// reading its output; STILL_ACTIVE if it had not (it is then ended).
DWORD exitCodeWithin(Started& started, std::chrono::milliseconds limit)
{
    DWORD exitCode = STILL_ACTIVE;
    if (WaitForSingleObject(started.process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        GetExitCodeProcess(started.process, &exitCode);
    } else {
        TerminateProcess(started.process, 1);
    }
    return exitCode;
}

struct Ended {
    std::string output;
    DWORD exitCode = STILL_ACTIVE;
};

Ended waitForEnd(Started& started, std::string output = "")
{
    Ended ended;
    ended.output = std::move(output);
    readUntil(started, ended.output, std::chrono::seconds(20),
              [&] { return WaitForSingleObject(started.process, 0) == WAIT_OBJECT_0; });
    readUntil(started, ended.output, std::chrono::milliseconds(200), [] { return false; });
    GetExitCodeProcess(started.process, &ended.exitCode);
    if (ended.exitCode == STILL_ACTIVE) {
        TerminateProcess(started.process, 1);
    }
    CloseHandle(started.process);
    CloseHandle(started.output);
    return ended;
}

class RelayRunAbortAfterTest : public ::testing::TestWithParam<DWORD> {};

// --abort-after stops a silent command and reports it stopped (124), from a
// parent with a console and from one with none (DETACHED_PROCESS): relay-run
// gives the relay a hidden console of its own, so the Ctrl+Break can be sent.
// The delay leaves a loaded Wine time to start the command: a Break that comes
// before the command has attached to the console never reaches it.
TEST_P(RelayRunAbortAfterTest, StopsASilentCommand)
{
    Started started = startRelayRun({"--abort-after", "3", "--", "CHILD", "text", "go", "sleep", "30000"}, GetParam());
    const auto start = std::chrono::steady_clock::now();
    const Ended ended = waitForEnd(started);
    EXPECT_EQ(ended.exitCode, 124u) << ended.output;
    EXPECT_EQ(ended.output.rfind("go", 0), 0u) << ended.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A command that ignores the deadline's Break is killed with its job -k's
// DURATION after it (137, as on POSIX systems); -s takes the Break by name.
TEST(RelayRunWindowsTest, KillAfterEndsACommandThatIgnoresTheBreak)
{
    Started started = startRelayRun(
        {"-s", "BREAK", "-k", "1", "--abort-after=3s", "--", "CHILD", "ignore-interrupt", "pid", "sleep", "60000"}, 0);
    const Ended ended = waitForEnd(started);
    EXPECT_EQ(ended.exitCode, 137u) << ended.output;
    const long child = numberAfter(ended.output, "pid ");
    ASSERT_GT(child, 0) << ended.output;
    const bool gone = support::within(std::chrono::seconds(5), [&] { return !support::processExists(child); });
    EXPECT_TRUE(gone) << "the command is still running";
    if (!gone) {
        support::killProcess(child);
    }
}

// Windows sends the Break and nothing else: another stop is refused, not
// silently left unsent.
TEST(RelayRunWindowsTest, SignalOtherThanTheBreakIsRefused)
{
    Started started = startRelayRun({"-s", "TERM", "--abort-after", "3", "--", "CHILD", "text", "ran"}, 0);
    const Ended ended = waitForEnd(started);
    EXPECT_EQ(ended.exitCode, 2u) << ended.output;
    EXPECT_NE(ended.output.find("Break"), std::string::npos) << ended.output;
    EXPECT_EQ(ended.output.find("ran"), std::string::npos) << ended.output;
}

INSTANTIATE_TEST_SUITE_P(Parents, RelayRunAbortAfterTest, ::testing::Values(DWORD{0}, DWORD{DETACHED_PROCESS}),
                         [](const auto& test) { return std::string(test.param == 0 ? "WithConsole" : "WithoutConsole"); });

// A Ctrl+Break typed at relay-run's console becomes an abort: the relay, in
// a console of its own, lives to report it (130).
TEST(RelayRunWindowsTest, BreakAtItsConsoleBecomesAnAbort)
{
    Started started = startRelayRun({"--", "CHILD", "text", "ready;", "tick", "20", "500"}, CREATE_NEW_PROCESS_GROUP);
    std::string output;
    ASSERT_TRUE(readUntil(started, output, std::chrono::seconds(20),
                          [&] { return output.find("ready;") != std::string::npos; }))
        << output;
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, started.processId)) << GetLastError();
    const Ended ended = waitForEnd(started, output);
    if (support::underWine()) {
        // Wine calls no console control handler: it ends the main thread of
        // the process that gets the event, so relay-run ends (exit code 1)
        // before it can ask for the abort. Only the ending can be asserted.
        EXPECT_NE(ended.exitCode, STILL_ACTIVE) << ended.output;
        return;
    }
    EXPECT_EQ(ended.exitCode, 130u) << ended.output;
}

} // namespace

namespace {

// An output whose reader has gone is a broken pipe, as on POSIX systems: the
// command is aborted and relay-run exits with 141 (WriteFile's ERROR_NO_DATA,
// not a failure of relay-run's own, 125).
TEST(RelayRunWindowsTest, ReaderGoneExits141)
{
    Started started = startRelayRun({"--", "CHILD", "pid", "tick", "1", "-1"}, 0);
    std::string output;
    ASSERT_TRUE(readUntil(started, output, std::chrono::seconds(20), [&] { return output.find("..") != std::string::npos; }))
        << output;
    const long child = numberAfter(output, "pid ");
    CloseHandle(started.output);
    started.output = nullptr;
    const DWORD exitCode = exitCodeWithin(started, std::chrono::seconds(20));
    CloseHandle(started.process);
    EXPECT_EQ(exitCode, 141u) << output;
    EXPECT_TRUE(support::within(std::chrono::seconds(5), [&] { return !support::processExists(child); }))
        << "the command is still running";
}

// --abort-after acts while relay-run's write waits on an output that nobody
// reads: the write is cancelled, the abort goes through and relay-run exits
// with 124, where it would wait for a reader for ever.
TEST(RelayRunWindowsTest, AbortAfterCancelsAWriteThatWaits)
{
    Started started = startRelayRun({"--abort-after", "3", "--", "CHILD", "pid", "tick", "0", "-1"}, 0);
    std::string output;
    ASSERT_TRUE(readUntil(started, output, std::chrono::seconds(20), [&] { return output.find('\n') != std::string::npos; }))
        << output;
    const long child = numberAfter(output, "pid ");
    const DWORD exitCode = exitCodeWithin(started, std::chrono::seconds(30)); // nothing more is read
    CloseHandle(started.output);
    CloseHandle(started.process);
    EXPECT_EQ(exitCode, 124u);
    EXPECT_TRUE(support::within(std::chrono::seconds(5), [&] { return !support::processExists(child); }))
        << "the command is still running";
}

// Closing relay-run's console ends relay-run once the handler returns; the
// handler asks for the abort and waits for the relay's outcome first, so the
// command does not outlive the console.
TEST(RelayRunWindowsTest, ClosingItsConsoleAbortsTheCommandFirst)
{
    if (support::underWine()) {
        // Wine calls no console control handler, and a console of its own has
        // no window to close here: Windows' path is asserted below.
        GTEST_SKIP() << "Wine never calls a console control handler (CTRL_CLOSE_EVENT)";
    }
    Started started = startRelayRun({"--", "CHILD", "pid", "tick", "20", "-1"}, CREATE_NEW_CONSOLE);
    std::string output;
    ASSERT_TRUE(readUntil(started, output, std::chrono::seconds(20), [&] { return output.find('\n') != std::string::npos; }))
        << output;
    const long child = numberAfter(output, "pid ");
    // Its console's window, closed as a user closes it. This process gives
    // up its own console for it: each test runs in a process of its own.
    FreeConsole();
    ASSERT_TRUE(AttachConsole(started.processId)) << GetLastError();
    HWND window = GetConsoleWindow();
    FreeConsole();
    ASSERT_NE(window, nullptr);
    using PostMessageFunction = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
    HMODULE user32 = LoadLibraryA("user32.dll");
    ASSERT_NE(user32, nullptr);
    const auto postMessage =
        reinterpret_cast<PostMessageFunction>(reinterpret_cast<void*>(GetProcAddress(user32, "PostMessageA")));
    ASSERT_NE(postMessage, nullptr);
    ASSERT_TRUE(postMessage(window, WM_CLOSE, 0, 0)) << GetLastError();
    const Ended ended = waitForEnd(started, output);
    EXPECT_NE(ended.exitCode, STILL_ACTIVE) << ended.output;
    EXPECT_FALSE(support::processExists(child)) << "the command outlived relay-run";
}

// The command's own exit code is relay-run.exe's.
TEST(RelayRunWindowsTest, PassesTheCommandsExitCode)
{
    Started started = startRelayRun({"--", "CHILD", "text", "a", "exit", "7"}, 0);
    const Ended ended = waitForEnd(started);
    EXPECT_EQ(ended.exitCode, 7u) << ended.output;
    EXPECT_EQ(ended.output, "a");
}

// Words of any characters reach the command exactly: relay-run.exe reads its
// arguments as Unicode and the relay starts the command with them as such.
TEST(RelayRunWindowsTest, WordsOfAnyCharactersArriveExactly)
{
    const std::vector<std::string> words = {"\xC5\x81\xC3\xB3" "d\xC5\xBA.txt", "\xE6\x97\xA5\xE6\x9C\xAC",
                                            "a\xEF\xBC\x82" "b", "\xCE\xA9"};
    std::vector<std::string> arguments = {"--", "CHILD", "wide-args"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    Started started = startRelayRun(arguments, 0);
    const Ended ended = waitForEnd(started);
    EXPECT_EQ(ended.exitCode, 0u) << ended.output;
    std::string expected;
    for (const std::string& word : words) {
        expected += "[" + word + "]\n";
    }
    EXPECT_EQ(ended.output, expected);
}

struct TerminatedCase {
    const char* name;
    std::vector<std::string> operations; // after "ready"
};

void PrintTo(const TerminatedCase& c, std::ostream* out)
{
    *out << c.name;
}

class RelayRunTerminatedTest : public ::testing::TestWithParam<TerminatedCase> {};

// relay-run.exe ended outright (TerminateProcess, as a parent's timeout does)
// leaves nothing running: the relay sees its parent gone and aborts the
// command, which cleans up on the interrupt, whether it was writing or silent.
TEST_P(RelayRunTerminatedTest, LeavesNothingRunning)
{
    const std::filesystem::path mark = support::scratchFile("cleaned-up");
    std::vector<std::string> arguments = {"--", "CHILD", "pid", "clean-up", "10", mark.string(), "text", "ready"};
    arguments.insert(arguments.end(), GetParam().operations.begin(), GetParam().operations.end());
    Started started = startRelayRun(arguments, 0);
    std::string output;
    ASSERT_TRUE(readUntil(started, output, std::chrono::seconds(20),
                          [&] { return output.find("ready") != std::string::npos; }))
        << output;
    const long child = numberAfter(output, "pid ");
    ASSERT_TRUE(TerminateProcess(started.process, 9)) << GetLastError();
    WaitForSingleObject(started.process, 5000);
    CloseHandle(started.process);
    CloseHandle(started.output);
    const bool gone = support::within(std::chrono::seconds(10), [&] { return !support::processExists(child); });
    EXPECT_TRUE(gone) << "the command runs on after relay-run.exe was ended";
    if (!gone) {
        support::killProcess(child);
    }
    EXPECT_TRUE(support::within(std::chrono::seconds(5), [&] { return std::filesystem::exists(mark); }))
        << "the command was not interrupted";
    std::filesystem::remove(mark);
}

INSTANTIATE_TEST_SUITE_P(Commands, RelayRunTerminatedTest,
                         ::testing::Values(TerminatedCase{"Writing", {"tick", "20", "-1"}},
                                           TerminatedCase{"Silent", {"sleep", "60000"}}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
