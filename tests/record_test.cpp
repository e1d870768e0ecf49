// The extension record: a relay that finds one fills its slots and honours its
// flags; a block without one (stale bytes of any kind after the line feed) is
// left exactly as it was, but for the status and the marker.
#include "payload.h"
#include "record_bytes.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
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

using record_bytes::put;

// A block of the original protocol for `commandLine`, then its record.
struct RecordBlock {
    std::string bytes;
    std::size_t record = 0; // the record's offset
};

RecordBlock recordBlock(const std::string& commandLine, std::uint32_t flags, char abortByte = '\0',
                        std::uint32_t abortSignal = 0, std::uint64_t parent = 0)
{
    RecordBlock block;
    block.bytes = support::block(commandLine + "\n", abortByte);
    block.bytes += record_bytes::after(block.bytes.size(), commandLine + "\n", flags, abortSignal, parent);
    block.record = block.bytes.size() - RELAY_RECORD_SIZE;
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

// ---- The text that runs is the text the record vouched for ----

// The relay reads the command text once, and checks the record against that
// copy: a parent that changes the text while the relay starts gets the text
// run as the record's checksum covered it, or the block as it then stood,
// read without the record (its slots untouched). Here a thread of the
// parent's toggles the text's line feed with an "x" all along: with the line
// feed the text is a record's, and runs; with the "x" it runs on to the line
// feed inside the record's tag and has no record behind it. A long one is too
// long for a block without a record; a short one would be run as the
// original block's text, "x" and all, but for the tag it ends in. (Read
// twice, for the check and for the copy, the long text with the "x" ran in
// some 15% of the runs, vouched for by the record; the short one ran "ax"
// in some of the runs without a record.)
class ToggledTextTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ToggledTextTest, RunsOnlyAsChecked)
{
    const std::string word(GetParam(), 'a');
    const std::vector<std::string> operations{"args", word};
    const RecordBlock block = recordBlock(commandLineOf(operations), 0);
    const std::size_t lineFeed = block.bytes.find('\n');
#ifdef _WIN32
    const std::string prefix = "relay-";
#else
    const std::string prefix = "/relay-";
#endif
    const support::OwnBlock own(
        prefix + "toggled-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()), block.bytes);
    ASSERT_FALSE(own.name().empty());
    volatile char* const bytes = own.bytes();
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        // Each value for as long as the other: one turn of the loop.
        for (unsigned turn = 0; !stop.load(std::memory_order_relaxed); ++turn) {
            bytes[lineFeed] = (turn & 1u) != 0 ? 'x' : '\n';
        }
    });
    const int runs = support::underWine() ? 30 : 150;
    int ran = 0;
    int refused = 0;
    for (int i = 0; i < runs; ++i) {
        // The block as the parent wrote it, but for the byte that toggles: a
        // run that took the record filled its slots.
        for (std::size_t at = 0; at < block.bytes.size(); ++at) {
            if (at != lineFeed) {
                bytes[at] = block.bytes[at];
            }
        }
        const support::Result result = support::run(own.options(support::child({"text", "not this block"})));
        std::string after(block.bytes.size(), '\0');
        for (std::size_t at = 0; at < after.size(); ++at) {
            after[at] = bytes[at];
        }
        const unsigned status = static_cast<unsigned char>(after[0]);
        const std::uint32_t state = slot(after, block.record + RELAY_RECORD_STATE_OFFSET);
        if (result.output == "[" + word + "]\n" && status == RELAY_STATUS_OUTPUT_ENDED &&
            result.outcome.exitCode == std::optional<std::uint32_t>(0u) && state == RELAY_COMMAND_EXITED) {
            ++ran;
        } else if (result.output.empty() && status == RELAY_STATUS_LAUNCH_FAILED &&
                   result.outcome.exitCode == relay::relayFailureExitCode && state == RELAY_COMMAND_NOT_REPORTED) {
            ++refused;
        } else {
            ADD_FAILURE() << "run " << i << " ran what the record did not vouch for: status " << status
                          << ", command state " << state << ", output ..."
                          << support::hex(result.output.substr(result.output.size() > 8 ? result.output.size() - 8 : 0))
                          << " (" << result.output.size() << " bytes)";
            break;
        }
    }
    stop = true;
    toggler.join();
    EXPECT_GT(ran, 0) << "no run ran the text (" << refused << " refused)";
}

INSTANTIATE_TEST_SUITE_P(Lengths, ToggledTextTest, ::testing::Values(std::size_t{1}, std::size_t{2100}),
                         [](const ::testing::TestParamInfo<std::size_t>& lengthInfo) {
                             return lengthInfo.param < RELAY_COMMAND_BUFFER_SIZE ? std::string("Short") : std::string("Long");
                         });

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
    // The system's reason: ENOENT, or ERROR_FILE_NOT_FOUND (both 2).
    EXPECT_EQ(ended.code, 2u);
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

#ifndef _WIN32
// ---- The signal the abort sends ----

struct SignalCase {
    const char* name;
    std::uint32_t asked; // the record's abortSignal
    int sent;            // the signal the command ends by
};

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

const SignalCase signalCases[] = {
    {"NoneIsTheInterrupt", 0, SIGINT},
    {"Terminate", SIGTERM, SIGTERM},
    {"HangUp", SIGHUP, SIGHUP},
    {"UserOne", SIGUSR1, SIGUSR1},
    {"Kill", SIGKILL, SIGKILL},
    // A stop signal would be undone by the continue after it, SIGCONT ends
    // nothing, and a number that names no signal sends nothing: the
    // interrupt goes in their place.
    {"StopIsTheInterrupt", SIGSTOP, SIGINT},
    {"TerminalStopIsTheInterrupt", SIGTSTP, SIGINT},
    {"ContinueIsTheInterrupt", SIGCONT, SIGINT},
    {"NoSignalIsTheInterrupt", 9999, SIGINT},
};

class AbortSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(AbortSignalTest, IsTheOneTheCommandEndsBy)
{
    const SignalCase& c = GetParam();
    const std::vector<std::string> operations{"text", "ready", "sleep", "30000"};
    const RecordBlock block = recordBlock(commandLineOf(operations), 0, '\0', c.asked);
    relay::Run run(withBlock(operations, block.bytes));
    std::string output;
    pumpUntil(run, output, [&] { return output == "ready"; });
    run.requestAbort();
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    ASSERT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    const Ended ended = slotsOf(outcome, block.record);
    EXPECT_EQ(ended.state, RELAY_COMMAND_SIGNALLED);
    EXPECT_EQ(ended.code, static_cast<std::uint32_t>(c.sent));
}

INSTANTIATE_TEST_SUITE_P(Cases, AbortSignalTest, ::testing::ValuesIn(signalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& param) { return std::string(param.param.name); });

// The signal a non-interactive shell's "&" jobs do not ignore reaches them:
// with SIGTERM asked for, nothing of "sh -c 'sleep & wait'" is left.
TEST(RecordTest, TheSignalAskedForReachesWhatIgnoresTheInterrupt)
{
    const std::filesystem::path pidFile = support::scratchFile("pid");
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = relay::quoteCommandLine(
        {"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile.string() + "; echo ready; wait"});
    options.controlBlock = recordBlock(options.commandLine, 0, '\0', SIGTERM).bytes;
    relay::Run run(options);
    std::string output;
    pumpUntil(run, output, [&] { return output == "ready\n"; });
    run.requestAbort();
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    std::FILE* file = std::fopen(pidFile.string().c_str(), "r");
    ASSERT_NE(file, nullptr);
    long sleeper = 0;
    EXPECT_EQ(std::fscanf(file, "%ld", &sleeper), 1);
    std::fclose(file);
    std::filesystem::remove(pidFile);
    ASSERT_GT(sleeper, 0);
    const bool gone = support::within(std::chrono::seconds(5), [&] { return !support::processExists(sleeper); });
    EXPECT_TRUE(gone) << "the background sleep runs on";
    if (!gone) {
        support::killProcess(sleeper);
    }
}

// ---- A failed start names the system's reason ----

struct StartCase {
    const char* name;
    std::string (*program)(const std::filesystem::path& directory); // made in `directory`
    std::uint32_t error;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string writeFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms perms)
{
    std::FILE* file = std::fopen(path.string().c_str(), "w");
    if (file != nullptr) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    std::filesystem::permissions(path, perms);
    return path.string();
}

const StartCase startCases[] = {
    {"NotFoundOnThePath", [](const std::filesystem::path&) { return std::string("no-such-program-anywhere"); },
     ENOENT},
    {"NoSuchFile", [](const std::filesystem::path& directory) { return (directory / "absent").string(); }, ENOENT},
    {"ADirectory", [](const std::filesystem::path& directory) { return directory.string(); }, EACCES},
    {"AFileThatIsNotExecutable",
     [](const std::filesystem::path& directory) {
         return writeFile(directory / "data", "echo ran\n", std::filesystem::perms::owner_read);
     },
     EACCES},
};

class FailedStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(FailedStartTest, StoresTheSystemsReason)
{
    const std::filesystem::path directory = support::scratchFile("dir");
    std::filesystem::create_directories(directory);
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = relay::quoteCommandLine({GetParam().program(directory), "word"});
    const RecordBlock block = recordBlock(options.commandLine, 0);
    options.controlBlock = block.bytes;
    const support::Result result = support::run(options);
    std::filesystem::remove_all(directory);
    ASSERT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    const Ended ended = slotsOf(result.outcome, block.record);
    EXPECT_EQ(ended.state, RELAY_COMMAND_NOT_STARTED);
    EXPECT_EQ(ended.code, GetParam().error) << std::strerror(static_cast<int>(ended.code));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStartTest, ::testing::ValuesIn(startCases),
                         [](const ::testing::TestParamInfo<StartCase>& param) { return std::string(param.param.name); });

// The number of tasks (processes and their threads) whose real user is
// `uid`: what the system holds against RLIMIT_NPROC.
long tasksOf(uid_t uid)
{
    long count = 0;
    std::error_code listing;
    for (const auto& process : std::filesystem::directory_iterator("/proc", listing)) {
        // Processes only: /proc/self would count this one twice.
        const std::string entry = process.path().filename().string();
        if (entry.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(process.path() / "task", error)) {
            std::FILE* file = std::fopen((task.path() / "status").string().c_str(), "r");
            if (file == nullptr) {
                continue;
            }
            char line[256];
            while (std::fgets(line, sizeof line, file) != nullptr) {
                unsigned long real = 0;
                if (std::sscanf(line, "Uid: %lu", &real) == 1) {
                    count += real == uid ? 1 : 0;
                    break;
                }
            }
            std::fclose(file);
        }
    }
    return count;
}

// A user at RLIMIT_NPROC: the relay itself is started, its command is
// refused with EAGAIN, and the record names it. Run as another user (root
// is not held to the limit) in a process of the test's, which makes its own
// block (the relay takes only its own user's) and starts the relay with room
// for one process more.
TEST(RecordTest, AStartTheSystemRefusesStoresItsReason)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the relay as a user held to RLIMIT_NPROC";
    }
    const uid_t nobody = 65534;
    const std::vector<std::string> operations{"text", "ran"};
    const RecordBlock block = recordBlock(commandLineOf(operations), 0);
    const std::string name = "/relay-" + std::to_string(getpid()) + "-nproc";
    const std::string relay = support::relayPath();
    int said[2];
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    const pid_t limited = fork();
    ASSERT_GE(limited, 0);
    if (limited == 0) {
        // Plain calls only, from here to _exit.
        close(said[0]);
        std::uint32_t report[4] = {0, 0, 0, 0}; // status, state, code, the relay's exit
        int channel[2];
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0 || pipe(channel) != 0) {
            _exit(10);
        }
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        void* view = MAP_FAILED;
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(block.bytes.size())) != 0 ||
            (view = mmap(nullptr, block.bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
            shm_unlink(name.c_str());
            _exit(11);
        }
        std::memcpy(view, block.bytes.data(), block.bytes.size());
        const rlim_t room = static_cast<rlim_t>(tasksOf(nobody) + 1);
        const struct rlimit limit = {room, room};
        const std::string number = std::to_string(channel[1]);
        const char* words[] = {relay.c_str(), name.c_str(), number.c_str(), nullptr};
        pid_t pid = 0;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0 ||
            posix_spawn(&pid, relay.c_str(), nullptr, nullptr, const_cast<char**>(words), environ) != 0) {
            shm_unlink(name.c_str());
            _exit(12);
        }
        close(channel[1]);
        char buffer[256];
        while (read(channel[0], buffer, sizeof buffer) > 0) {
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string after(static_cast<const char*>(view), block.bytes.size());
        report[0] = static_cast<unsigned char>(after[0]);
        report[1] = slot(after, block.record + RELAY_RECORD_STATE_OFFSET);
        report[2] = slot(after, block.record + RELAY_RECORD_CODE_OFFSET);
        report[3] = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1000u;
        shm_unlink(name.c_str());
        _exit(write(said[1], report, sizeof report) == static_cast<ssize_t>(sizeof report) ? 0 : 13);
    }
    close(said[1]);
    std::uint32_t report[4] = {0, 0, 0, 0};
    const ssize_t got = read(said[0], report, sizeof report);
    close(said[0]);
    int status = 0;
    ASSERT_EQ(waitpid(limited, &status, 0), limited);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the limited process failed: " << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
    EXPECT_EQ(report[0], static_cast<std::uint32_t>(RELAY_STATUS_LAUNCH_FAILED));
    EXPECT_EQ(report[1], RELAY_COMMAND_NOT_STARTED);
    EXPECT_EQ(report[2], static_cast<std::uint32_t>(EAGAIN)) << std::strerror(static_cast<int>(report[2]));
    EXPECT_EQ(report[3], 255u);
}

// ---- A parent that is gone ----

// A process id that names no process of ours: a child that has ended and
// was reaped.
long reapedProcessId()
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return static_cast<long>(pid);
}

// A parent that is gone before the relay looks has asked for the abort
// before anything ran: the command is not started. The relay ended the
// command at its watch's first tick before, which let it run in most runs:
// each try would show it.
TEST(RecordTest, AParentGoneBeforeTheStartStartsNothing)
{
    const std::filesystem::path mark = support::scratchFile("ran");
    const std::vector<std::string> operations{"touch", mark.string(), "sleep", "200"};
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const RecordBlock block = recordBlock(commandLineOf(operations), RELAY_FLAG_PARENT_GONE_ABORTS, '\0', 0,
                                              static_cast<std::uint64_t>(reapedProcessId()));
        const support::Result result = support::run(withBlock(operations, block.bytes));
        EXPECT_EQ(result.outcome.status, relay::status::aborted) << result.outcome.describe();
        EXPECT_EQ(result.outcome.marker, relay::markerAttached);
        EXPECT_EQ(result.outcome.exitCode, std::optional<std::uint32_t>(255u)) << result.outcome.describe();
        EXPECT_TRUE(result.outcome.zeroByte);
        EXPECT_EQ(result.output, "");
        const Ended ended = slotsOf(result.outcome, block.record);
        EXPECT_EQ(ended.state, RELAY_COMMAND_NOT_STARTED);
        EXPECT_EQ(ended.code, 0u);
        EXPECT_EQ(ended.processId, 0u);
        EXPECT_FALSE(std::filesystem::exists(mark)) << "the command ran";
        std::filesystem::remove(mark);
    }
}

// A parent of the test's own between the test and the relay, which the test
// kills: a shell that, once told to, starts the relay in the background on a
// block and a channel of the test's, says the relay's process id, and waits.
// The record names the shell as the relay's parent.
class ShellParent {
public:
    ShellParent()
    {
        int go[2];
        int report[2];
        int channel[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 || pipe2(channel, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        name_ = "/relay-" + std::to_string(getpid()) + "-shell-parent";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, go[0], 0);
        posix_spawn_file_actions_adddup2(&actions, report[1], 1);
        posix_spawn_file_actions_adddup2(&actions, channel[1], 9);
        const std::string relay = support::relayPath();
        const char* words[] = {"/bin/sh", "-c", "read go; \"$0\" \"$1\" 9 & echo $!; exec 9>&-; wait",
                               relay.c_str(), name_.c_str(), nullptr};
        const int error = posix_spawn(&shell_, "/bin/sh", &actions, nullptr, const_cast<char**>(words), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(go[0]);
        close(report[1]);
        close(channel[1]);
        go_ = go[1];
        report_ = report[0];
        channel_ = channel[0];
        if (error != 0) {
            ADD_FAILURE() << "posix_spawn: " << std::strerror(error);
            shell_ = -1;
        }
    }
    ~ShellParent()
    {
        killParent();
        if (relay_ > 0) {
            kill(relay_, SIGKILL);
        }
        for (const int fd : {go_, report_, channel_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (view_ != nullptr) {
            munmap(view_, size_);
        }
        if (!name_.empty()) {
            shm_unlink(name_.c_str());
        }
    }
    ShellParent(const ShellParent&) = delete;
    ShellParent& operator=(const ShellParent&) = delete;

    std::uint64_t pid() const { return static_cast<std::uint64_t>(shell_); }
    int channel() const { return channel_; }
    long relayPid() const { return static_cast<long>(relay_); }

    // Makes the block and has the shell start the relay on it.
    bool start(const std::string& bytes)
    {
        const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            ADD_FAILURE() << "shm_open: " << std::strerror(errno);
            return false;
        }
        size_ = bytes.size();
        const bool made = ftruncate(fd, static_cast<off_t>(size_)) == 0 &&
                          (view_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) != MAP_FAILED;
        close(fd);
        if (!made) {
            view_ = nullptr;
            ADD_FAILURE() << "the block: " << std::strerror(errno);
            return false;
        }
        std::memcpy(view_, bytes.data(), size_);
        if (write(go_, "go\n", 3) != 3) {
            return false;
        }
        std::string line;
        char c = 0;
        while (read(report_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        relay_ = static_cast<pid_t>(std::atol(line.c_str()));
        return relay_ > 0;
    }

    // Reads the channel for at most `limit`, until `done` holds for what came.
    template <typename Done>
    bool readUntil(std::string& output, std::chrono::milliseconds limit, Done done)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            struct pollfd readable = {channel_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(channel_, buffer, sizeof buffer);
            if (got <= 0) {
                return done();
            }
            output.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    void killParent()
    {
        if (shell_ > 0) {
            kill(shell_, SIGKILL);
            int status = 0;
            waitpid(shell_, &status, 0);
            shell_ = -1;
        }
    }

    // The block as it stands.
    std::string block() const
    {
        return view_ == nullptr ? std::string() : std::string(static_cast<const char*>(view_), size_);
    }

private:
    std::string name_;
    pid_t shell_ = -1;
    pid_t relay_ = -1;
    int go_ = -1;
    int report_ = -1;
    int channel_ = -1;
    void* view_ = nullptr;
    std::size_t size_ = 0;
};

std::uint32_t slotOf(const std::string& block, std::size_t record, std::size_t offset)
{
    return slot(block, record + offset);
}

// The parent's end is a hang-up, as a terminal's controlling process that
// ends hangs its session up: SIGHUP, whatever the record asks for a request.
TEST(RecordTest, TheParentsEndSendsAHangUp)
{
    ShellParent parent;
    const std::vector<std::string> operations{"text", "ready", "sleep", "30000"};
    const RecordBlock block =
        recordBlock(commandLineOf(operations), RELAY_FLAG_PARENT_GONE_ABORTS, '\0', SIGTERM, parent.pid());
    ASSERT_TRUE(parent.start(block.bytes));
    std::string output;
    ASSERT_TRUE(parent.readUntil(output, std::chrono::seconds(20), [&] { return output == "ready"; })) << output;
    parent.killParent();
    ASSERT_TRUE(parent.readUntil(output, std::chrono::seconds(20), [&] { return output.size() > 5; })) << output;
    EXPECT_EQ(output, std::string("ready") + '\0');
    const std::string bytes = parent.block();
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), RELAY_STATUS_ABORTED);
    EXPECT_EQ(slotOf(bytes, block.record, RELAY_RECORD_STATE_OFFSET), RELAY_COMMAND_SIGNALLED);
    EXPECT_EQ(slotOf(bytes, block.record, RELAY_RECORD_CODE_OFFSET), static_cast<std::uint32_t>(SIGHUP));
}

// With the parent gone no one is left to take the second step: once the
// abort's waits have run out, what is left of the command's group is ended
// (SIGKILL), the grandchild that shares it too. The status says that the
// waits ran out, the record how the command then ended.
TEST(RecordTest, AParentGoneEndsWhatOutlivesTheAbortsWaits)
{
    ShellParent parent;
    // The child and a copy of it in its group, both ignoring the hang-up.
    const std::vector<std::string> operations{"ignore", std::to_string(SIGHUP), "fork", "pid", "sleep", "30000"};
    const RecordBlock block =
        recordBlock(commandLineOf(operations), RELAY_FLAG_PARENT_GONE_ABORTS, '\0', 0, parent.pid());
    ASSERT_TRUE(parent.start(block.bytes));
    std::string output;
    std::vector<long> pids;
    ASSERT_TRUE(parent.readUntil(output, std::chrono::seconds(20), [&] {
        return std::count(output.begin(), output.end(), '\n') == 2;
    })) << output;
    for (std::size_t at = output.find("pid "); at != std::string::npos; at = output.find("pid ", at + 1)) {
        pids.push_back(std::stol(output.substr(at + 4)));
    }
    parent.killParent();
    ASSERT_TRUE(parent.readUntil(output, std::chrono::seconds(20), [&] { return output.back() == '\0'; })) << output;
    const std::string bytes = parent.block();
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), RELAY_STATUS_ABORT_TIMEOUT);
    EXPECT_EQ(slotOf(bytes, block.record, RELAY_RECORD_STATE_OFFSET), RELAY_COMMAND_SIGNALLED);
    EXPECT_EQ(slotOf(bytes, block.record, RELAY_RECORD_CODE_OFFSET), static_cast<std::uint32_t>(SIGKILL));
    ASSERT_EQ(pids.size(), 2u) << output;
    const bool gone = support::within(std::chrono::seconds(5), [&] {
        return !support::processExists(pids[0]) && !support::processExists(pids[1]);
    });
    EXPECT_TRUE(gone) << "the command's group runs on";
    for (const long pid : pids) {
        support::killProcess(pid);
    }
}

// With the parent gone, a channel that another process holds and never
// reads (here the test, with the channel full) does not hold the relay for
// good: the closing zero byte gives way.
TEST(RecordTest, AParentGoneLeavesAChannelNobodyReads)
{
    ShellParent parent;
    const int size = fcntl(parent.channel(), F_GETPIPE_SZ);
    ASSERT_GT(size, 0);
    const std::vector<std::string> operations{"text", "x", "sleep", "30000"};
    const RecordBlock block =
        recordBlock(commandLineOf(operations), RELAY_FLAG_PARENT_GONE_ABORTS, '\0', 0, parent.pid());
    ASSERT_TRUE(parent.start(block.bytes));
    // The channel's write end is the relay's alone by now; it is filled
    // through a writer of its own, opened on the relay's descriptor, which
    // gives way where the pipe is full.
    const std::string path = "/proc/" + std::to_string(parent.relayPid()) + "/fd/9";
    const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0) << path << ": " << std::strerror(errno);
    const std::string piece(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t put = 0; (put = write(filler, piece.data(), piece.size())) > 0 || (put < 0 && errno != EAGAIN);) {
        filled += put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    close(filler);
    EXPECT_GT(filled, static_cast<std::size_t>(size) / 2);
    const auto killed = std::chrono::steady_clock::now();
    parent.killParent();
    const long relay = parent.relayPid();
    const bool ended = support::within(std::chrono::seconds(10), [&] { return !support::processExists(relay); });
    EXPECT_TRUE(ended) << "the relay waits for a reader that never reads";
    EXPECT_EQ(static_cast<unsigned char>(parent.block()[0]), RELAY_STATUS_ABORTED);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
}
#endif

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
