// relay-run.exe as a Windows user meets it: --abort-after on a silent
// command, a Ctrl+Break at its console, and a parent with no console at all.
#include "support.h"

#include <gtest/gtest.h>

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
    std::string commandLine = relay::quoteCommandLine(all);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullInput;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "CreateProcessA(relay-run) failed: " << GetLastError();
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

// --abort-after stops a silent command and reports it aborted (130), from a
// parent with a console and from one with none (DETACHED_PROCESS): relay-run
// gives the relay a hidden console of its own, so the Ctrl+Break can be sent.
// The delay leaves a loaded Wine time to start the command: a Break that comes
// before the command has attached to the console never reaches it.
TEST_P(RelayRunAbortAfterTest, StopsASilentCommand)
{
    Started started = startRelayRun({"--abort-after", "3", "--", "CHILD", "text", "go", "sleep", "30000"}, GetParam());
    const auto start = std::chrono::steady_clock::now();
    const Ended ended = waitForEnd(started);
    EXPECT_EQ(ended.exitCode, 130u) << ended.output;
    EXPECT_EQ(ended.output.rfind("go", 0), 0u) << ended.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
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
