// The relay over a scripted platform layer: the calls a real system will not
// fail or answer on demand, and the order of every call that parents rely on.
#include "relay/protocol.h"
#include "record_bytes.h"
#include "scripted/scripted_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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
    // After the start the relay holds neither the pipe's write end nor the
    // child's standard input; then the watch begins.
    static Log launchLog()
    {
        return {"CreateProcessA [status FF]", "CloseHandle pipe write end [status FF]",
                "CloseHandle standard input [status FF]", "SetStdHandle input NULL [status FF]"};
    }
    static Log watchStartLog() { return {"StartRequestWatch x 20 ms [status FF]"}; }
    // The watch stopped before the view goes.
    static Log watchStopLog(const char* status) { return {std::string("StopRequestWatch [status ") + status + "]"}; }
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
    EXPECT_EQ(script().log, join(join(join(startLog(), launchLog()), watchStartLog()),
                                 join(watchStopLog("00"), shutdownLog("00"))));
    EXPECT_EQ(script().commandLine, "child --flag");
    const std::vector<HANDLE> inherited = {reinterpret_cast<HANDLE>(scripted::standardInput),
                                           reinterpret_cast<HANDLE>(scripted::pipeWriteEnd)};
    EXPECT_EQ(script().inherited, inherited) << "the child inherits its input and the write end, nothing else";
    EXPECT_EQ(script().channel, std::string("hi\0", 3));
    EXPECT_EQ(static_cast<unsigned char>(script().block[1]), 0xF6u);
}

// A read that succeeds with no byte (a child's zero-length write) is not the
// end of the output; the pipe's end is, whatever might follow.
TEST_F(ScriptedRelayTest, ReadWithNoByteIsNotTheEnd)
{
    script().reads = {byte('a'), Read{TRUE, 0, 0}, byte('b'), Read{TRUE, 0, 0}, Read{TRUE, 0, 0}, byte('c'),
                      Read{FALSE, 0, 0, ERROR_BROKEN_PIPE}, byte('d')};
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

// A relay with no standard input gives the child the null device, which it
// then closes too; the child never inherits a null handle.
TEST_F(ScriptedRelayTest, NoStandardInputGivesTheChildTheNullDevice)
{
    script().noStandardInput = true;
    script().reads = {byte('a')};
    EXPECT_EQ(run(), 0u);
    const std::vector<HANDLE> inherited = {reinterpret_cast<HANDLE>(scripted::nullDevice),
                                           reinterpret_cast<HANDLE>(scripted::pipeWriteEnd)};
    EXPECT_EQ(script().inherited, inherited);
    const Log& log = script().log;
    EXPECT_NE(std::find(log.begin(), log.end(), "CloseHandle NUL [status FF]"), log.end());
}

// A stale standard input (a parent that passed a handle it did not make
// inheritable) may carry the value of a handle the relay has taken since: the
// child gets the null device instead, and the relay closes none of its own.
TEST_F(ScriptedRelayTest, StaleStandardInputIsNotOneOfTheRelaysHandles)
{
    for (const int own : {0x100, 0x201, 0x202, scripted::channelHandle}) {
        SetUp();
        script().standardInputIs = own;
        script().reads = {byte('a')};
        EXPECT_EQ(run(), 0u);
        EXPECT_EQ(script().channel, std::string("a\0", 2)) << own;
        const std::vector<HANDLE> inherited = {reinterpret_cast<HANDLE>(scripted::nullDevice),
                                               reinterpret_cast<HANDLE>(scripted::pipeWriteEnd)};
        EXPECT_EQ(script().inherited, inherited) << own;
        const Log& log = script().log;
        const auto start = std::find(log.begin(), log.end(), "CreateProcessA [status FF]");
        EXPECT_EQ(std::count(start, log.end(), "CloseHandle pipe read end [status FF]"), 0) << own;
        EXPECT_EQ(std::count(start, log.end(), "CloseHandle pipe write end [status FF]"), 1) << own;
    }
}

struct AbortCase {
    DWORD endsAfterMs;
    unsigned status;
    DWORD waitedMs;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AbortCase& c, std::ostream* out)
{
    *out << "ends " << c.endsAfterMs << " ms after the interrupt";
}

class ScriptedAbortTest : public ScriptedRelayTest, public ::testing::WithParamInterface<AbortCase> {};

// On "x" after a byte: one Ctrl+Break to the child's group, then up to ten
// waits of 200 ms; 0xFE as soon as the child has ended, 0xFB after the last.
// Nothing more is passed on.
TEST_P(ScriptedAbortTest, InterruptsOnceThenWaitsAtMostTwoSeconds)
{
    script().block[2] = 'x';
    script().reads = {byte('a'), byte('b')};
    script().endsAfterMs = GetParam().endsAfterMs;
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), GetParam().status);
    EXPECT_EQ(script().channel, std::string("a\0", 2));
    EXPECT_EQ(script().waitedMs, GetParam().waitedMs);
    Log expected = join(join(join(startLog(), launchLog()), watchStartLog()), watchStopLog("FF"));
    expected.push_back("GenerateConsoleCtrlEvent 1 4242 after 0 ms [status FF]");
    char stored[3];
    std::snprintf(stored, sizeof stored, "%02X", GetParam().status);
    EXPECT_EQ(script().log, join(expected, shutdownLog(stored)));
}

INSTANTIATE_TEST_SUITE_P(Waits, ScriptedAbortTest,
                         ::testing::Values(AbortCase{0, 0xFE, 0}, AbortCase{5, 0xFE, 5}, AbortCase{450, 0xFE, 450},
                                           AbortCase{2000, 0xFE, 2000}, AbortCase{2001, 0xFB, 2000},
                                           AbortCase{60000, 0xFB, 2000}));

struct AttachCase {
    const char* name;
    DWORD attachesAfterMs;
    bool noConsole;
    DWORD interruptAfterMs;
};

void PrintTo(const AttachCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScriptedAttachTest : public ScriptedRelayTest, public ::testing::WithParamInterface<AttachCase> {};

// The interrupt waits for the child to show on the console, up to a second of
// its own; the two seconds of waits start only then. A relay with no console
// cannot ask and sends it at once.
TEST_P(ScriptedAttachTest, InterruptWaitsForTheChildToAttach)
{
    script().block[2] = 'x';
    script().reads = {Read{FALSE, 0, 0, ERROR_OPERATION_ABORTED}};
    script().attachesAfterMs = GetParam().attachesAfterMs;
    script().noConsole = GetParam().noConsole;
    script().endsAfterMs = 100000;
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0xFBu);
    const std::string interrupt =
        "GenerateConsoleCtrlEvent 1 4242 after " + std::to_string(GetParam().interruptAfterMs) + " ms [status FF]";
    const Log& log = script().log;
    EXPECT_NE(std::find(log.begin(), log.end(), interrupt), log.end()) << interrupt;
    EXPECT_EQ(script().waitedMs, GetParam().interruptAfterMs + 2000);
}

INSTANTIATE_TEST_SUITE_P(Console, ScriptedAttachTest,
                         ::testing::Values(AttachCase{"Attached", 0, false, 0}, AttachCase{"Late", 300, false, 300},
                                           AttachCase{"Never", 60000, false, 1000},
                                           AttachCase{"NoConsole", 60000, true, 0}),
                         [](const ::testing::TestParamInfo<AttachCase>& c) { return c.param.name; });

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
    const auto interrupt = std::find(log.begin(), log.end(), "GenerateConsoleCtrlEvent 1 4242 after 0 ms [status FF]");
    ASSERT_NE(interrupt, log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "StopRequestWatch [status FF]") < interrupt, true)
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
    script().watchFails = true;
    script().block[2] = 'x';
    script().reads = {byte('a'), byte('b')};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0xFEu);
    EXPECT_EQ(script().channel, std::string("a\0", 2));
}

// ---- The read-what-is-there mode, over the scripted layer ----

// The block of the fixture's command line with an extension record that asks
// for `flags`.
std::string recordBlock(std::uint32_t flags)
{
    const std::string bytes = std::string("\xFF\x00\x00", 3) + "child --flag\n";
    return bytes + record_bytes::after(bytes.size(), bytes.substr(3), flags);
}

Read piece(const std::string& bytes)
{
    return Read{TRUE, static_cast<DWORD>(bytes.size()), 0, 0, bytes};
}

// A piece goes on in one write, and a write that went in parts is finished
// in the next; a read of what the pipe holds is passed on whole.
TEST_F(ScriptedRelayTest, APieceGoesOnWholeAndAWriteInPartsIsFinished)
{
    script().block = recordBlock(RELAY_FLAG_READ_AVAILABLE);
    script().reads = {piece("abcdefghij"), byte('k'), piece("lmn")};
    script().writes = {scripted::Write{4}, scripted::Write{100}, scripted::Write{100}, scripted::Write{1},
                       scripted::Write{100}};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0x00u);
    EXPECT_EQ(script().channel, std::string("abcdefghijklmn\0", 15));
    const Log writes = [] {
        Log only;
        for (const std::string& call : script().log) {
            if (call.rfind("WriteFile channel", 0) == 0 && call.find("zero byte") == std::string::npos) {
                only.push_back(call.substr(0, call.find(" [")));
            }
        }
        return only;
    }();
    EXPECT_EQ(writes, (Log{"WriteFile channel 4 of 10", "WriteFile channel 6 of 6", "WriteFile channel 1 of 1",
                           "WriteFile channel 1 of 3", "WriteFile channel 2 of 2"}));
}

struct PieceAbortCase {
    const char* name;
    std::uint32_t flags;
    bool givesWay; // the write that the request meets gives way to it
    std::string channel;
};

void PrintTo(const PieceAbortCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScriptedPieceAbortTest : public ScriptedRelayTest, public ::testing::WithParamInterface<PieceAbortCase> {};

// The request comes while a piece goes out in parts, between two of them or
// in a write that gives way after three of its bytes: what went stands; the
// rest of the piece is dropped, or with the pass-on flag goes on first; what
// the pipe held after it is never read in the byte's place.
TEST_P(ScriptedPieceAbortTest, TheRestOfThePieceIsDroppedOrPassedOnFirst)
{
    script().block = recordBlock(RELAY_FLAG_READ_AVAILABLE | GetParam().flags);
    script().reads = {piece("abcdefghij"), piece("never")};
    script().writes = {scripted::Write{3, GetParam().givesWay, true}};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0xFEu);
    EXPECT_EQ(script().channel, GetParam().channel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedPieceAbortTest,
    ::testing::Values(PieceAbortCase{"BetweenPartsDropped", 0, false, std::string("abc\0", 4)},
                      PieceAbortCase{"BetweenPartsPassedOn", RELAY_FLAG_PASS_ON_DURING_ABORT, false,
                                     std::string("abcdefghij\0", 11)},
                      PieceAbortCase{"GaveWayDropped", 0, true, std::string("abc\0", 4)},
                      PieceAbortCase{"GaveWayPassedOn", RELAY_FLAG_PASS_ON_DURING_ABORT, true,
                                     std::string("abcdefghij\0", 11)}),
    [](const auto& test) { return std::string(test.param.name); });

// Without the flag the relay reads one byte at a time, as always: a record
// alone does not change the byte mode.
TEST_F(ScriptedRelayTest, WithoutTheFlagTheByteModeReadsOneByte)
{
    script().block = recordBlock(0);
    script().reads = {byte('a'), byte('b')};
    script().writes = {scripted::Write{1}, scripted::Write{1}};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(script().channel, std::string("ab\0", 3));
    EXPECT_TRUE(script().writes.empty());
}

// ---- Failed writes and reads ----

// The first write that fails for good gives the channel up: nothing after it
// is written, even where a later write would go (the stream has no hole),
// and where the failure lost bytes on the way (a full disk, an I/O error) the
// output's end is stored as 0xFC with the failure exit code, in both modes.
TEST_F(ScriptedRelayTest, AFailedWriteGivesTheChannelUpAndEndsAsChannelFailed)
{
    const DWORD diskFull = 0x20000000u | 28u; // ENOSPC, as the POSIX layer gives it
    // A write that fails, and one that succeeds with nothing written (a
    // Windows pipe in no-wait mode that is full): both lose their byte.
    for (const DWORD error : {diskFull, DWORD{0}}) {
        for (const std::uint32_t flags : {0u, RELAY_FLAG_READ_AVAILABLE}) {
            SetUp();
            script().block = recordBlock(flags);
            script().reads = {byte('a'), byte('b'), byte('c'), byte('d')};
            script().writes = {scripted::Write{1}, scripted::Write{0, false, false, error}};
            EXPECT_EQ(run(), failureExitCode) << flags << " " << error;
            EXPECT_EQ(status(), 0xFCu) << flags << " " << error;
            EXPECT_EQ(script().channel, std::string("a\0", 2)) << flags << " " << error;
            EXPECT_EQ(std::count_if(script().log.begin(), script().log.end(),
                                    [](const std::string& call) { return call.rfind("WriteFile channel", 0) == 0; }),
                      3)
                << flags << " " << error << ": the two writes and the zero byte, nothing of c or d";
        }
    }
}

struct ReaderGoneCase {
    const char* name;
    DWORD error;
};

void PrintTo(const ReaderGoneCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScriptedReaderGoneTest : public ScriptedRelayTest, public ::testing::WithParamInterface<ReaderGoneCase> {};

// A reader that closed its end took no more by its own choice: the relay
// drops the rest without writing it, and the output's end stays 0x00.
TEST_P(ScriptedReaderGoneTest, AReaderThatClosedItsEndKeepsOutputEnded)
{
    script().reads = {byte('a'), byte('b'), byte('c')};
    script().writes = {scripted::Write{1}, scripted::Write{0, false, false, GetParam().error}};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0x00u);
    EXPECT_EQ(script().channel, std::string("a\0", 2));
}

INSTANTIATE_TEST_SUITE_P(Errors, ScriptedReaderGoneTest,
                         ::testing::Values(ReaderGoneCase{"BrokenPipe", ERROR_BROKEN_PIPE},
                                           ReaderGoneCase{"NoData", ERROR_NO_DATA}),
                         [](const auto& test) { return std::string(test.param.name); });

// A read of the pipe that fails otherwise than at its end is no end of the
// output: the pipe is closed, the child gets the interrupt and the abort's
// waits, is ended by force where it outlives them, and the status is 0xFC
// with the failure exit code.
TEST_F(ScriptedRelayTest, AFailedReadEndsTheChildAndTheRunAsChannelFailed)
{
    const DWORD ioError = 0x20000000u | 5u; // EIO, as the POSIX layer gives it
    for (const DWORD endsAfterMs : {DWORD{30}, DWORD{60000}}) {
        SetUp();
        script().reads = {byte('a'), Read{FALSE, 0, 0, ioError}, byte('b')};
        script().endsAfterMs = endsAfterMs;
        EXPECT_EQ(run(), failureExitCode) << endsAfterMs;
        EXPECT_EQ(status(), 0xFCu) << endsAfterMs;
        EXPECT_EQ(script().channel, std::string("a\0", 2)) << endsAfterMs;
        const auto logged = [](const std::string& start) {
            return std::any_of(script().log.begin(), script().log.end(),
                               [&](const std::string& call) { return call.rfind(start, 0) == 0; });
        };
        EXPECT_TRUE(logged("CloseHandle pipe read end")) << endsAfterMs;
        EXPECT_TRUE(logged("GenerateConsoleCtrlEvent 1 4242")) << endsAfterMs;
        EXPECT_EQ(logged("EndChildGroup"), endsAfterMs > 2000) << endsAfterMs;
    }
}

// In the byte mode as in the other, a write that gave way to the request is
// acted on even where the parent has taken the request back since: its byte
// cannot be written again later without a hole before it.
TEST_F(ScriptedRelayTest, AWriteThatGaveWayAbortsInTheByteModeToo)
{
    script().reads = {byte('a'), byte('b'), byte('c')};
    script().writes = {scripted::Write{1}, scripted::Write{0, true, false}};
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(status(), 0xFEu);
    EXPECT_EQ(script().channel, std::string("a\0", 2));
}

} // namespace
