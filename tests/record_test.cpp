// The extension record: a relay that finds one fills its slots and honours its
// flags; a block without one (stale bytes of any kind after the line feed) is
// left exactly as it was, but for the status and the marker.
#include "payload.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#ifndef _WIN32
#include <csignal>
#endif

namespace {

using relay::Ending;

std::uint32_t slot(const std::string& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<std::size_t>(i)));
    }
    return value;
}

void put(std::string& bytes, std::size_t offset, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A block of the original protocol for `commandLine`, then its record.
struct RecordBlock {
    std::string bytes;
    std::size_t record = 0; // the record's offset
};

RecordBlock recordBlock(const std::string& commandLine, std::uint32_t flags, char abortByte = '\0')
{
    RecordBlock block;
    block.bytes = support::block(commandLine + "\n", abortByte);
    while (block.bytes.size() % RELAY_RECORD_ALIGNMENT != 0) {
        block.bytes += '\0';
    }
    block.record = block.bytes.size();
    std::string record(RELAY_RECORD_SIZE, '\0');
    std::memcpy(record.data(), RELAY_RECORD_TAG, RELAY_RECORD_TAG_SIZE);
    put(record, RELAY_RECORD_VERSION_OFFSET, RELAY_RECORD_VERSION, 2);
    put(record, RELAY_RECORD_LENGTH_OFFSET, RELAY_RECORD_SIZE, 2);
    put(record, RELAY_RECORD_FLAGS_OFFSET, flags, 4);
    const std::string text = commandLine + "\n";
    unsigned long crc =
        RelayChecksum(0, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned long>(text.size()));
    crc = RelayChecksum(crc, reinterpret_cast<const unsigned char*>(record.data()),
                        static_cast<unsigned long>(record.size()));
    put(record, RELAY_RECORD_CHECKSUM_OFFSET, crc, 4);
    block.bytes += record;
    return block;
}

relay::Options withBlock(const std::vector<std::string>& operations, const std::string& bytes)
{
    relay::Options options = support::child(operations);
    options.controlBlock = bytes;
    return options;
}

struct Ended {
    std::uint32_t state;
    std::uint32_t code;
    std::uint32_t processId;
    std::uint32_t processGroup;
};

Ended slotsOf(const relay::Outcome& outcome, std::size_t record)
{
    const std::string& bytes = outcome.controlBlock;
    return {slot(bytes, record + RELAY_RECORD_STATE_OFFSET), slot(bytes, record + RELAY_RECORD_CODE_OFFSET),
            slot(bytes, record + RELAY_RECORD_PROCESS_ID_OFFSET),
            slot(bytes, record + RELAY_RECORD_PROCESS_GROUP_OFFSET)};
}

// ---- A block without a record is left as it was ----

struct Stale {
    const char* name;
    std::string (*after)(const std::vector<std::string>& operations); // what follows the line feed
};

std::string commandLineOf(const std::vector<std::string>& operations)
{
    return support::child(operations).commandLine;
}

const std::vector<std::string> exitThree{"exit", "3"};

const Stale staleCases[] = {
    {"Zeros", [](const std::vector<std::string>&) { return std::string(200, '\0'); }},
    {"RandomBytes",
     [](const std::vector<std::string>&) {
         std::mt19937 random(7);
         std::string bytes;
         for (int i = 0; i < 300; ++i) {
             bytes += static_cast<char>(random() & 0xFF);
         }
         return bytes;
     }},
    {"ALongerEarlierCommand", [](const std::vector<std::string>&) { return std::string(" pad 1 text earlier\n"); }},
    {"TheRecordOfAnotherCommand",
     [](const std::vector<std::string>& operations) {
         // Written for the same line with one character changed.
         std::string other = commandLineOf(operations);
         other.back() = '4';
         const RecordBlock earlier = recordBlock(other, 0);
         return earlier.bytes.substr(3 + other.size() + 1);
     }},
#ifndef _WIN32
    // (A Windows view reaches to the end of its page, where a cut record goes
    // on in zeros.)
    {"ARecordCutShortByTheBlocksEnd",
     [](const std::vector<std::string>& operations) {
         const std::string line = commandLineOf(operations);
         const RecordBlock whole = recordBlock(line, 0);
         return whole.bytes.substr(3 + line.size() + 1, whole.bytes.size() - (3 + line.size() + 1) - 4);
     }},
#endif
    {"ATagWithABadChecksum",
     [](const std::vector<std::string>& operations) {
         const std::string line = commandLineOf(operations);
         std::string after = recordBlock(line, 0).bytes.substr(3 + line.size() + 1);
         after[after.size() - RELAY_RECORD_SIZE + RELAY_RECORD_CHECKSUM_OFFSET] ^= 1;
         return after;
     }},
};

void PrintTo(const Stale& c, std::ostream* os)
{
    *os << c.name;
}

class StaleBytesTest : public ::testing::TestWithParam<Stale> {};

TEST_P(StaleBytesTest, AreLeftAsTheyWere)
{
    const std::string before = support::block(commandLineOf(exitThree) + "\n") + GetParam().after(exitThree);
    const support::Result result = support::run(withBlock(exitThree, before));
    ASSERT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    std::string expected = before;
    expected[0] = static_cast<char>(RELAY_STATUS_OUTPUT_ENDED);
    expected[1] = static_cast<char>(RELAY_MARKER_ATTACHED);
    EXPECT_EQ(support::hex(result.outcome.controlBlock.substr(0, expected.size())), support::hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleBytesTest, ::testing::ValuesIn(staleCases),
                         [](const ::testing::TestParamInfo<Stale>& param) { return std::string(param.param.name); });

TEST(RecordTest, AFilledRecordIsNotTakenAgainForTheSameCommand)
{
    const RecordBlock fresh = recordBlock(commandLineOf(exitThree), 0);
    const support::Result first = support::run(withBlock(exitThree, fresh.bytes));
    ASSERT_EQ(slotsOf(first.outcome, fresh.record).state, RELAY_COMMAND_EXITED) << first.outcome.describe();

    // The same bytes over again, as a parent of the original block that
    // reuses it would leave them: the relay must not fill them once more.
    std::string again = first.outcome.controlBlock;
    again[0] = '\xFF';
    again[1] = '\0';
    const support::Result second = support::run(withBlock(exitThree, again));
    ASSERT_EQ(second.outcome.ending(), Ending::outputEnded) << second.outcome.describe();
    EXPECT_EQ(support::hex(second.outcome.controlBlock.substr(2)), support::hex(again.substr(2)));
}

// ---- How the command ended ----

struct EndingCase {
    const char* name;
    std::vector<std::string> operations;
    std::uint32_t state;
    std::uint32_t code;
};

const EndingCase endingCases[] = {
    {"ExitZero", {"exit", "0"}, RELAY_COMMAND_EXITED, 0},
    {"ExitThree", {"exit", "3"}, RELAY_COMMAND_EXITED, 3},
    {"Exit255", {"exit", "255"}, RELAY_COMMAND_EXITED, 255},
#ifdef _WIN32
    // The test child stands for a death by signal with 128 + N.
    {"Signal", {"raise", "15"}, RELAY_COMMAND_EXITED, 143},
#else
    {"Signal", {"raise", "15"}, RELAY_COMMAND_SIGNALLED, SIGTERM},
#endif
    // The output ends only with the grandchild, long after the child exited.
    {"GrandchildKeepsTheOutput", {"spawn-and-exit", "4", "sleep", "500", "text", "late"}, RELAY_COMMAND_EXITED, 4},
};

void PrintTo(const EndingCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(CommandEndingTest, IsStoredInTheRecord)
{
    const EndingCase& c = GetParam();
    const RecordBlock block = recordBlock(commandLineOf(c.operations), 0);
    const support::Result result = support::run(withBlock(c.operations, block.bytes));
    ASSERT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    const Ended ended = slotsOf(result.outcome, block.record);
    EXPECT_EQ(ended.state, c.state);
    EXPECT_EQ(ended.code, c.code);
    EXPECT_NE(ended.processId, 0u);
    EXPECT_EQ(ended.processGroup, ended.processId);
    // Nothing outside the slots was written.
    std::string expected = block.bytes;
    expected[0] = result.outcome.controlBlock[0];
    expected[1] = result.outcome.controlBlock[1];
    std::string got = result.outcome.controlBlock.substr(0, expected.size());
    got.replace(block.record + RELAY_RECORD_STATE_OFFSET, 16, expected, block.record + RELAY_RECORD_STATE_OFFSET, 16);
    EXPECT_EQ(support::hex(got), support::hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandEndingTest, ::testing::ValuesIn(endingCases),
                         [](const ::testing::TestParamInfo<EndingCase>& param) { return std::string(param.param.name); });

// Skips a test that needs the interrupt where Wine before 10 cannot send it.
#define REQUIRE_INTERRUPTS()                                                                               \
    if (support::underWine() && support::wineMajorVersion() < 10) {                                        \
        GTEST_SKIP() << "Wine " << support::wineMajorVersion() << " cannot deliver a console Ctrl+Break"; \
    }

// Pumps until `done` holds, for at most 20 s.
template <typename Done>
void pumpUntil(relay::Run& run, std::string& output, Done done)
{
    const bool held = support::within(std::chrono::seconds(20), [&] {
        run.pump([&](std::string_view bytes) { output.append(bytes); }, std::chrono::milliseconds(20));
        return done();
    });
    ASSERT_TRUE(held) << "output so far: " << output.size() << " bytes";
}

// A run of the test child with a record, aborted once it has said "ready":
// its stream, its outcome and where its record lies.
struct Aborted {
    std::string output;
    relay::Outcome outcome;
    std::size_t record = 0;
};

Aborted abortOnceReady(const std::vector<std::string>& operations, std::uint32_t flags)
{
    const RecordBlock block = recordBlock(commandLineOf(operations), flags);
    relay::Run run(withBlock(operations, block.bytes));
    Aborted aborted;
    aborted.record = block.record;
    pumpUntil(run, aborted.output, [&] { return aborted.output == "ready"; });
    run.requestAbort();
    aborted.outcome = run.wait([&](std::string_view bytes) { aborted.output.append(bytes); });
    return aborted;
}

TEST(RecordTest, AnAbortedCommandsEndingIsKnown)
{
    REQUIRE_INTERRUPTS();
    const Aborted run = abortOnceReady({"text", "ready", "sleep", "30000"}, 0);
    ASSERT_EQ(run.outcome.ending(), Ending::aborted) << run.outcome.describe();
    const Ended ended = slotsOf(run.outcome, run.record);
#ifdef _WIN32
    EXPECT_EQ(ended.state, RELAY_COMMAND_EXITED);
#else
    EXPECT_EQ(ended.state, RELAY_COMMAND_SIGNALLED);
    EXPECT_EQ(ended.code, static_cast<std::uint32_t>(SIGINT));
#endif
}

TEST(RecordTest, ACommandLeftRunningIsSaidToRun)
{
    REQUIRE_INTERRUPTS();
    const Aborted run = abortOnceReady({"ignore-interrupt", "text", "ready", "sleep", "30000"}, 0);
    ASSERT_EQ(run.outcome.ending(), Ending::abortTimedOut) << run.outcome.describe();
    const Ended ended = slotsOf(run.outcome, run.record);
    EXPECT_EQ(ended.state, RELAY_COMMAND_RUNNING);
    ASSERT_NE(ended.processId, 0u);
    EXPECT_TRUE(support::processExists(static_cast<long>(ended.processId)));
    support::killProcess(static_cast<long>(ended.processId));
}

TEST(RecordTest, AFailedLaunchMarksTheRecordUsed)
{
    const std::vector<std::string> operations{};
    relay::Options options = support::child(operations);
    options.commandLine = "no-such-program-anywhere";
    const RecordBlock block = recordBlock(options.commandLine, 0);
    options.controlBlock = block.bytes;
    const support::Result result = support::run(options);
    ASSERT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    const Ended ended = slotsOf(result.outcome, block.record);
    EXPECT_EQ(ended.state, RELAY_COMMAND_NOT_STARTED);
    EXPECT_EQ(ended.processId, 0u);
}

// A request that stands in the block before the child's first byte is acted
// on before that byte, and nothing is passed on: after the first byte a shell
// may be forking its next command, which the interrupt to the group would
// then miss (sh -c "echo started; sleep 30" would run on).
TEST(RecordTest, ARequestStandingAtTheStartIsActedOnBeforeTheFirstByte)
{
    REQUIRE_INTERRUPTS();
    const std::vector<std::string> operations{"text", "started", "sleep", "30000"};
    relay::Options options = withBlock(operations, recordBlock(commandLineOf(operations), 0, RELAY_ABORT_REQUEST).bytes);
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::aborted) << result.outcome.describe();
    EXPECT_EQ(result.output, "");
}

#ifndef _WIN32
// The relay removes the block's name once it holds the block, so a parent
// killed before its first pump leaves nothing in /dev/shm.
TEST(RecordTest, TheBlocksNameGoesOnceTheRelayHoldsIt)
{
    relay::Run run(support::child({"sleep", "500"}));
    const std::filesystem::path name = "/dev/shm" + run.mappingName();
    EXPECT_TRUE(support::within(std::chrono::seconds(10), [&] { return !std::filesystem::exists(name); }))
        << name << " is still there, though nothing was pumped";
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
}
#endif

// ---- What the command writes during the abort ----

TEST(RecordTest, AskedForTheCleanUpIsPassedOnWholeBeforeTheZeroByte)
{
    REQUIRE_INTERRUPTS();
    const std::filesystem::path mark = support::scratchFile("mark");
    // Wine passes some 15 KiB/s on byte by byte, and the abort waits 2 s;
    // POSIX passes pieces on, and a clean-up of megabytes fits.
    const std::size_t size = support::underWine() ? 4000 : 4000000;
    const Aborted run = abortOnceReady(
        {"clean-up", std::to_string(size), mark.string(), "text", "ready", "sleep", "30000"},
        RELAY_FLAG_PASS_ON_DURING_ABORT);
    ASSERT_EQ(run.outcome.ending(), Ending::aborted) << run.outcome.describe();
    EXPECT_TRUE(run.outcome.zeroByte);
    EXPECT_EQ(run.output.size(), std::string("ready").size() + size);
    EXPECT_EQ(run.output.find_first_not_of('c', 5), std::string::npos);
    EXPECT_EQ(slotsOf(run.outcome, run.record).state, RELAY_COMMAND_EXITED);
    std::filesystem::remove(mark);
}

// The relay is held in a write when the request comes: with the flag the
// stream goes on from the byte it held, without a hole; without it the
// stream ends there. In both modes: one byte held, or the rest of a piece.
TEST(RecordTest, ARequestDuringAHeldWriteLeavesNoHole)
{
    REQUIRE_INTERRUPTS();
    for (const std::uint32_t mode : {0u, RELAY_FLAG_READ_AVAILABLE})
    for (const bool passOn : {true, false}) {
        SCOPED_TRACE(passOn ? "passed on" : "dropped");
        SCOPED_TRACE(mode != 0 ? "read what is there" : "byte by byte");
        const std::vector<std::string> operations{"ignore-interrupt", "random", "5", "4000000"};
        const RecordBlock block =
            recordBlock(commandLineOf(operations), mode | (passOn ? RELAY_FLAG_PASS_ON_DURING_ABORT : 0u));
        relay::Run run(withBlock(operations, block.bytes));
        std::string output;
        pumpUntil(run, output, [&] { return !output.empty(); });
        // Not read for a while: the channel fills and the relay is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        run.requestAbort();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t beforeTheRequest = output.size();
        const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
        ASSERT_TRUE(outcome.zeroByte) << outcome.describe();
        std::string expected;
        payload::generate(5, 4000000, [&](const payload::Chunk& chunk) { expected += chunk.bytes; });
        // Wine ends the main thread of a child that gets the Break, mid-write
        // perhaps, and the child goes on with a "." now and then.
        if (support::underWine()) {
            output.erase(output.find_last_not_of('.') + 1);
        }
        ASSERT_LE(output.size(), expected.size());
        const auto differ = std::mismatch(output.begin(), output.end(), expected.begin());
        EXPECT_TRUE(differ.first == output.end())
            << "the stream differs from the child's bytes at " << (differ.first - output.begin()) << " of "
            << output.size() << " (" << beforeTheRequest << " before the request): "
            << support::hex(std::string(differ.first, output.end()).substr(0, 8)) << " for "
            << support::hex(std::string(differ.second, expected.end()).substr(0, 8));
#ifdef _WIN32
        // Windows cannot say how much of a cancelled write of a piece went:
        // the stream ends within it, and nothing follows (a prefix still).
        const bool exact = mode == 0;
#else
        const bool exact = true;
#endif
        if (passOn && exact) {
            // Bytes after the request came, the held one first.
            EXPECT_GT(output.size(), beforeTheRequest + (support::underWine() ? 1000 : 65536));
        }
        const Ended ended = slotsOf(outcome, block.record);
        if (ended.state == RELAY_COMMAND_RUNNING) {
            support::killProcess(static_cast<long>(ended.processId));
        }
    }
}

// ---- The command text's encoding ----

TEST(RecordTest, TextThatIsNotUtf8IsStartedOnlyWherePlatformsTakeBytes)
{
    const std::vector<std::string> operations{"args", "caf\xE9"};
    const RecordBlock block = recordBlock(commandLineOf(operations), RELAY_FLAG_UTF8_COMMAND);
    const support::Result result = support::run(withBlock(operations, block.bytes));
#ifdef _WIN32
    EXPECT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    EXPECT_EQ(result.output, "");
#else
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "[caf\xE9]\n");
#endif
}

// ---- The read-what-is-there mode ----

// The stream is the child's bytes exactly, whatever their pieces: bursts of
// odd sizes with pauses between them, on both streams, zero bytes among them
// and as lone writes, a zero-length write.
TEST(ReadAvailableTest, TheStreamIsExactForBurstsWithPauses)
{
    const std::vector<std::string> operations{"random", "11", "150001", "sleep", "20", "out", "00", "err", "00ff00",
                                              "zero-write", "random", "12", "65537", "sleep", "5", "out", "41",
                                              "sleep", "5", "random", "13", "70001", "err", "00", "exit", "7"};
    const RecordBlock block = recordBlock(commandLineOf(operations), RELAY_FLAG_READ_AVAILABLE);
    const support::Result result = support::run(withBlock(operations, block.bytes));
    ASSERT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_TRUE(result.outcome.zeroByte);
    const std::string expected = payload::expected(11, 150001) + std::string("\0\0\xFF\0", 4) +
                                 payload::expected(12, 65537) + "A" + payload::expected(13, 70001) +
                                 std::string(1, '\0');
    ASSERT_EQ(result.output.size(), expected.size());
    const auto differ = std::mismatch(result.output.begin(), result.output.end(), expected.begin());
    EXPECT_TRUE(differ.first == result.output.end()) << "differs at " << (differ.first - result.output.begin());
    const Ended ended = slotsOf(result.outcome, block.record);
    EXPECT_EQ(ended.state, RELAY_COMMAND_EXITED);
    EXPECT_EQ(ended.code, 7u);
}

#ifndef _WIN32
// Each read takes what the pipe holds, not one byte: while the parent does
// not read, a child that writes in one go gets rid of its pipe's worth, the
// channel's and the relay's buffer's (three times 64 KiB here), where the
// byte mode holds one byte (two pipes and a byte), so a child that writes
// 180,000 bytes finishes before anything is read.
TEST(ReadAvailableTest, EachReadTakesWhatThePipeHolds)
{
    const std::filesystem::path mark = support::scratchFile("written");
    const std::vector<std::string> operations{"err-fill", "180000", "touch", mark.string()};
    const RecordBlock block = recordBlock(commandLineOf(operations), RELAY_FLAG_READ_AVAILABLE);
    relay::Run run(withBlock(operations, block.bytes));
    EXPECT_TRUE(support::within(std::chrono::seconds(20), [&] { return std::filesystem::exists(mark); }))
        << "the child was held before it had written its bytes";
    std::string output;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    ASSERT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_TRUE(output == std::string(180000, 'e')) << output.size() << " bytes";
    std::filesystem::remove(mark);
}
#endif

// An abort in the middle of a burst: without the pass-on flag the stream is
// a prefix of what the child wrote before the interrupt (none of its
// clean-up's bytes, nothing of what was read after the request); with it,
// the child's bytes up to the interrupt and then its clean-up, whole. (On
// Windows a request that meets a write held by the channel cuts the stream
// within that write, with nothing after it: a prefix all the same.)
TEST(ReadAvailableTest, AnAbortMidBurstLeavesAPrefix)
{
    REQUIRE_INTERRUPTS();
    const std::size_t cleanUp = support::underWine() ? 4000 : 100000;
    const std::size_t total = 64000000;
    for (const bool passOn : {false, true}) {
        SCOPED_TRACE(passOn ? "passed on" : "dropped");
        const std::filesystem::path mark = support::scratchFile(passOn ? "passed" : "dropped");
        const std::vector<std::string> operations{"clean-up", std::to_string(cleanUp), mark.string(), "random", "23",
                                                  std::to_string(total)};
        const RecordBlock block = recordBlock(commandLineOf(operations),
                                              RELAY_FLAG_READ_AVAILABLE | (passOn ? RELAY_FLAG_PASS_ON_DURING_ABORT : 0u));
        relay::Run run(withBlock(operations, block.bytes));
        std::string output;
        pumpUntil(run, output, [&] { return output.size() >= 300000; });
        run.requestAbort();
        const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
        ASSERT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
        EXPECT_TRUE(outcome.zeroByte);
        std::string child = output;
#ifdef _WIN32
        const bool cut = output.find(std::string(64, 'c')) == std::string::npos;
#else
        const bool cut = false;
#endif
        if (passOn && !cut) {
            ASSERT_GE(output.size(), cleanUp);
            EXPECT_EQ(output.substr(output.size() - cleanUp), std::string(cleanUp, 'c'));
            child.resize(output.size() - cleanUp);
        }
        ASSERT_LT(child.size(), total) << "the child wrote everything before the interrupt";
        const std::string expected = payload::expected(23, child.size());
        const auto differ = std::mismatch(child.begin(), child.end(), expected.begin());
        EXPECT_TRUE(differ.first == child.end())
            << "not a prefix of the child's bytes: differs at " << (differ.first - child.begin()) << " of "
            << child.size();
        std::filesystem::remove(mark);
    }
}

// ---- Command lines as long as the system takes ----

// The test child's command line with "args" and words up to `size` bytes in
// all, and what the child prints for it.
struct LongLine {
    std::string commandLine;
    std::string printed;
};

LongLine longLine(std::size_t size)
{
    LongLine line;
    line.commandLine = commandLineOf({"args"});
    for (std::size_t n = 0; line.commandLine.size() < size; ++n) {
        std::string word = "w" + std::to_string(n);
        const std::size_t room = size - line.commandLine.size() - 1;
        if (room < word.size() + 8) {
            word = std::string(room, 'z');
        }
        line.commandLine += " " + word;
        line.printed += "[" + word + "]\n";
    }
    return line;
}

struct LengthCase {
    const char* name;
    std::size_t size;
};

void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.name;
}

// The longest: 256 KiB on POSIX, 32,766 characters on Windows (which counts
// the terminating null too).
const LengthCase lengthCases[] = {
#ifndef _WIN32
    {"FortyThousand", 40000},
#endif
    {"TheLongest", RELAY_RECORD_COMMAND_LIMIT},
};

class LongCommandLineTest : public ::testing::TestWithParam<LengthCase> {};

// With a record the relay takes a command line of up to
// RELAY_RECORD_COMMAND_LIMIT (Windows: characters; here bytes, ASCII), as
// UTF-8 and as it stands; the original block's 1999 bytes are no bound then.
TEST_P(LongCommandLineTest, RunsWithARecord)
{
    const LongLine line = longLine(GetParam().size);
    ASSERT_EQ(line.commandLine.size(), GetParam().size);
    for (const std::uint32_t flags : {RELAY_FLAG_READ_AVAILABLE | RELAY_FLAG_UTF8_COMMAND, 0u}) {
        SCOPED_TRACE(flags != 0 ? "UTF-8" : "as it stands");
        relay::Options options = support::child({});
        options.commandLine = line.commandLine;
        const RecordBlock block = recordBlock(line.commandLine, flags);
        options.controlBlock = block.bytes;
        const support::Result result = support::run(options);
        ASSERT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
        EXPECT_TRUE(result.output == line.printed) << result.output.size() << " bytes of " << line.printed.size();
        EXPECT_EQ(slotsOf(result.outcome, block.record).state, RELAY_COMMAND_EXITED);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongCommandLineTest,
                         ::testing::ValuesIn(lengthCases),
                         [](const ::testing::TestParamInfo<LengthCase>& param) { return std::string(param.param.name); });

// One byte (character) more than the record allows is not run, and the
// record says that the command did not start; a block without a record keeps
// the bound of 1999 bytes.
TEST(LongCommandLineTest, OneMoreThanTheBoundIsNotStarted)
{
    for (const std::uint32_t flags : {RELAY_FLAG_UTF8_COMMAND, 0u}) {
        SCOPED_TRACE(flags != 0 ? "UTF-8" : "as it stands");
        const LongLine line = longLine(RELAY_RECORD_COMMAND_LIMIT + 1);
        relay::Options options = support::child({});
        options.commandLine = line.commandLine;
        const RecordBlock block = recordBlock(line.commandLine, flags);
        options.controlBlock = block.bytes;
        const support::Result result = support::run(options);
        EXPECT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(slotsOf(result.outcome, block.record).state, RELAY_COMMAND_NOT_STARTED);
    }
    const LongLine original = longLine(RELAY_COMMAND_BUFFER_SIZE);
    relay::Options options = support::child({});
    options.controlBlock = support::block(original.commandLine + "\n");
    EXPECT_EQ(support::run(options).outcome.ending(), Ending::launchFailed);
}

#ifndef _WIN32
// Linux takes at most 128 KiB (MAX_ARG_STRLEN) for one word: a command line
// of one word longer than that fails to start (E2BIG), as a failed launch.
TEST(LongCommandLineTest, AWordLongerThanTheSystemTakesIsAFailedLaunch)
{
    relay::Options options = support::child({});
    options.commandLine = commandLineOf({"args"}) + " " + std::string(200000, 'y');
    const RecordBlock block = recordBlock(options.commandLine, RELAY_FLAG_READ_AVAILABLE);
    options.controlBlock = block.bytes;
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    EXPECT_EQ(slotsOf(result.outcome, block.record).state, RELAY_COMMAND_NOT_STARTED);
}
#endif

} // namespace
