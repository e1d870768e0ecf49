// The relay over a scripted platform layer: the calls a real system will not
// fail or answer on demand, and the order of every call that parents rely on.
#include "scripted/scripted_platform.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using scripted::Read;
using Log = std::vector<std::string>;

const DWORD failureExitCode = 0xFFFFFFFFu;

class ScriptedRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripted::script() = scripted::Script{};
        scripted::script().block = std::string("\xFF\x00\x00", 3) + "child --flag\n";
    }

    static Read byte(char value) { return Read{TRUE, 1, static_cast<BYTE>(value)}; }
    static DWORD run() { return scripted::runRelay({"test-block", std::to_string(scripted::channelHandle)}); }
    static scripted::Script& script() { return scripted::script(); }
    static unsigned status() { return static_cast<unsigned char>(script().block[0]); }

    // Up to the child's start: the channel and the pipe's read end are kept
    // from the child before it is created.
    static Log startLog()
    {
        return {"OpenFileMappingA test-block [status --]", "MapViewOfFile [status --]",
                "SetHandleInformation channel not inheritable [status FF]", "CreatePipe inheritable [status FF]",
                "SetHandleInformation pipe read end not inheritable [status FF]"};
    }
    static Log launchLog()
    {
        return {"CreateProcessA [status FF]", "CloseHandle pipe write end [status FF]"};
    }
    // The abort watch stopped, its thread ended, before the view goes.
    static Log watchStopLog(const char* status)
    {
        const std::string at = std::string(" [status ") + status + "]";
        return {"SetEvent watch stop" + at, "WaitForSingleObject abort watch" + at, "CloseHandle abort watch" + at,
                "CloseHandle watch stop" + at, "CloseHandle relay thread" + at};
    }
    static Log shutdownLog(const char* status)
    {
        return {std::string("UnmapViewOfFile [status ") + status + "]", "CloseHandle mapping [status --]",
                "WriteFile channel zero byte [status --]", "FlushFileBuffers channel [status --]",
                "CloseHandle channel [status --]"};
    }
    static Log join(Log first, const Log& second)
    {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    }
};

// The whole road of an ordinary run: the write end is closed right after the
// child's start; the status is in the block before the view is released and
// before the zero byte goes out; the release order is view, mapping, channel.
TEST_F(ScriptedRelayTest, OrdinaryRunInOrder)
{
    script().reads = {byte('h'), byte('i')};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(script().log, join(join(join(startLog(), launchLog()), {"CreateThread [status FF]"}),
                                 join(watchStopLog("00"), shutdownLog("00"))));
    EXPECT_EQ(script().commandLine, "child --flag");
    EXPECT_EQ(script().channel, std::string("hi\0", 3));
    EXPECT_EQ(static_cast<unsigned char>(script().block[1]), 0xF6u);
}

// A read that succeeds with no byte (a child's zero-length write) is not the
// end of the output; a failed read is, whatever might follow.
TEST_F(ScriptedRelayTest, ReadWithNoByteIsNotTheEnd)
{
    script().reads = {byte('a'), Read{TRUE, 0, 0}, byte('b'), Read{TRUE, 0, 0}, Read{TRUE, 0, 0}, byte('c'),
                      Read{FALSE, 0, 0}, byte('d')};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0x00u);
    EXPECT_EQ(script().channel, std::string("abc\0", 4));
}

// The relay pipe not created: status 0xFC, and the channel still gets its zero byte.
TEST_F(ScriptedRelayTest, PipeNotCreated)
{
    script().pipeFails = true;
    EXPECT_EQ(run(), failureExitCode);
    Log expected = startLog();
    expected.pop_back(); // no pipe, so no read end to keep from the child
    EXPECT_EQ(script().log, join(join(expected, shutdownLog("FC")), {"ExitProcess [status --]"}));
    EXPECT_EQ(script().channel, std::string(1, '\0'));
}

// The child not created: the write end is closed all the same, then status 0xFD.
TEST_F(ScriptedRelayTest, ChildNotCreated)
{
    script().processFails = true;
    EXPECT_EQ(run(), failureExitCode);
    EXPECT_EQ(script().log, join(join(join(startLog(), launchLog()), shutdownLog("FD")), {"ExitProcess [status --]"}));
}

// A view with no line feed in it is not run: no child is started.
TEST_F(ScriptedRelayTest, NoLineFeedInTheViewStartsNothing)
{
    script().block = std::string("\xFF\x00\x00", 3) + "child --flag";
    EXPECT_EQ(run(), failureExitCode);
    EXPECT_EQ(status(), 0xFDu);
    for (const std::string& call : script().log) {
        EXPECT_EQ(call.find("CreateProcessA"), std::string::npos);
    }
    EXPECT_EQ(script().channel, std::string(1, '\0'));
}

// Failures before the block is mapped store nothing and write nothing.
TEST_F(ScriptedRelayTest, FailuresBeforeAttachingTouchNothing)
{
    script().openFails = true;
    EXPECT_EQ(run(), failureExitCode);
    EXPECT_EQ(script().log, Log({"OpenFileMappingA test-block [status --]", "ExitProcess [status --]"}));

    SetUp();
    script().mapFails = true;
    EXPECT_EQ(run(), failureExitCode);
    EXPECT_EQ(script().log, Log({"OpenFileMappingA test-block [status --]", "MapViewOfFile [status --]",
                                 "CloseHandle mapping [status --]", "ExitProcess [status --]"}));
    EXPECT_EQ(script().block.substr(0, 2), std::string("\xFF\x00", 2));
    EXPECT_EQ(script().channel, "");
}

struct AbortCase {
    DWORD waitsUntilEnded;
    unsigned status;
    std::size_t waits;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AbortCase& c, std::ostream* out)
{
    *out << c.waitsUntilEnded << " waits before the end";
}

class ScriptedAbortTest : public ScriptedRelayTest, public ::testing::WithParamInterface<AbortCase> {};

// On "x" after a byte: one Ctrl+Break to the child's group, then up to ten
// waits; 0xFE as soon as one sees the child end, 0xFB after the tenth.
// Nothing more is read from the pipe.
TEST_P(ScriptedAbortTest, InterruptsOnceThenWaitsAtMostTenTimes)
{
    script().block[2] = 'x';
    script().reads = {byte('a'), byte('b')};
    script().waitsUntilEnded = GetParam().waitsUntilEnded;
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), GetParam().status);
    EXPECT_EQ(script().channel, std::string("a\0", 2));
    Log expected = join(join(join(startLog(), launchLog()), {"CreateThread [status FF]"}), watchStopLog("FF"));
    expected.push_back("GenerateConsoleCtrlEvent 1 4242 [status FF]");
    expected.insert(expected.end(), GetParam().waits, "WaitForSingleObject [status FF]");
    char stored[3];
    std::snprintf(stored, sizeof stored, "%02X", GetParam().status);
    EXPECT_EQ(script().log, join(expected, shutdownLog(stored)));
}

INSTANTIATE_TEST_SUITE_P(Waits, ScriptedAbortTest,
                         ::testing::Values(AbortCase{0, 0xFE, 1}, AbortCase{3, 0xFE, 4}, AbortCase{9, 0xFE, 10},
                                           AbortCase{10, 0xFB, 10}, AbortCase{50, 0xFB, 10}));

// Any other value in the abort byte, upper-case X included, is no request.
TEST_F(ScriptedRelayTest, OnlyLowerCaseXRequestsAnAbort)
{
    for (const char value : {'X', 'y', '\x79', '\0'}) {
        SetUp();
        script().block[2] = value;
        script().reads = {byte('a'), byte('b')};
        EXPECT_EQ(run(), 0u);
        EXPECT_EQ(status(), 0x00u) << value;
        EXPECT_EQ(script().channel, std::string("ab\0", 3)) << value;
    }
}

// A read cancelled by the abort watch while the child is silent: the abort
// procedure runs at once, and nothing is passed on after the last byte.
TEST_F(ScriptedRelayTest, CancelledReadWithTheRequestAborts)
{
    script().block[2] = 'x';
    script().reads = {Read{FALSE, 0, 0, ERROR_OPERATION_ABORTED}, byte('n')};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0xFEu);
    EXPECT_EQ(script().channel, std::string(1, '\0'));
    const Log& log = script().log;
    const auto interrupt = std::find(log.begin(), log.end(), "GenerateConsoleCtrlEvent 1 4242 [status FF]");
    ASSERT_NE(interrupt, log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "CloseHandle relay thread [status FF]") < interrupt, true)
        << "the watch must be stopped before the abort procedure goes on";
}

// A cancelled read with no request in the block (it was taken back), or a
// read that fails for any reason while a request stands: the first reads
// again, the second is the end of the output.
TEST_F(ScriptedRelayTest, OnlyACancelWithTheRequestAborts)
{
    script().reads = {byte('a'), Read{FALSE, 0, 0, ERROR_OPERATION_ABORTED}, byte('b')};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0x00u);
    EXPECT_EQ(script().channel, std::string("ab\0", 3));

    SetUp();
    script().block[2] = 'x';
    script().reads = {Read{FALSE, 0, 0, ERROR_BROKEN_PIPE}};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0x00u) << "the output ended before the request was acted on";
}

// Where the watch cannot be started the run goes on, and a request is still
// seen after the child's next byte.
TEST_F(ScriptedRelayTest, RunGoesOnWithoutTheWatch)
{
    script().threadFails = true;
    script().block[2] = 'x';
    script().reads = {byte('a'), byte('b')};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0xFEu);
    EXPECT_EQ(script().channel, std::string("a\0", 2));
}

} // namespace
