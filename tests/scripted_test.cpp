// The relay over a scripted platform layer: the calls a real system will not
// fail or answer on demand, and the order of every call that parents rely on.
#include "scripted/scripted_platform.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(script().log, join({"OpenFileMappingA test-block [status --]", "MapViewOfFile [status --]",
                                  "CreatePipe inheritable [status FF]", "CreateProcessA [status FF]",
                                  "CloseHandle pipe write end [status FF]"},
                                 shutdownLog("00")));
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
    EXPECT_EQ(script().log, join(join({"OpenFileMappingA test-block [status --]", "MapViewOfFile [status --]",
                                       "CreatePipe inheritable [status FF]"},
                                      shutdownLog("FC")),
                                 {"ExitProcess [status --]"}));
    EXPECT_EQ(script().channel, std::string(1, '\0'));
}

// The child not created: the write end is closed all the same, then status 0xFD.
TEST_F(ScriptedRelayTest, ChildNotCreated)
{
    script().processFails = true;
    EXPECT_EQ(run(), failureExitCode);
    EXPECT_EQ(script().log, join(join({"OpenFileMappingA test-block [status --]", "MapViewOfFile [status --]",
                                       "CreatePipe inheritable [status FF]", "CreateProcessA [status FF]",
                                       "CloseHandle pipe write end [status FF]"},
                                      shutdownLog("FD")),
                                 {"ExitProcess [status --]"}));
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
    Log expected = {"OpenFileMappingA test-block [status --]", "MapViewOfFile [status --]",
                    "CreatePipe inheritable [status FF]", "CreateProcessA [status FF]",
                    "CloseHandle pipe write end [status FF]", "GenerateConsoleCtrlEvent 1 4242 [status FF]"};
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

} // namespace
