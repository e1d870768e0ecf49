// The extension record through the parent library: the command's own ending
// in the outcome, the clean-up passed on during the abort, Run::kill, and on
// Windows text of any characters.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using relay::Ending;

// Pumps `run` until `output` holds `count` line feeds or the time is up.
bool linesWithin(relay::Run& run, std::string& output, std::size_t count, std::chrono::milliseconds limit)
{
    return support::within(limit, [&] {
        run.pump([&](std::string_view bytes) { output.append(bytes); }, std::chrono::milliseconds(20));
        return static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) >= count;
    });
}

// Every "pid N" in `output`.
std::vector<long> pidsIn(const std::string& output)
{
    std::vector<long> pids;
    for (std::size_t at = output.find("pid "); at != std::string::npos; at = output.find("pid ", at + 4)) {
        pids.push_back(std::atol(output.c_str() + at + 4));
    }
    return pids;
}

class CommandExitCodeTest : public ::testing::TestWithParam<int> {};

// The command's own exit code reaches the outcome and its description.
TEST_P(CommandExitCodeTest, ReachesTheOutcome)
{
    const support::Result result = support::run(support::child({"text", "hi", "exit", std::to_string(GetParam())}));
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "hi");
    ASSERT_TRUE(result.outcome.commandExitCode) << result.outcome.describe();
    EXPECT_EQ(*result.outcome.commandExitCode, static_cast<std::uint32_t>(GetParam()));
    EXPECT_FALSE(result.outcome.commandSignal);
    EXPECT_NE(result.outcome.describe().find("exited with code " + std::to_string(GetParam())), std::string::npos)
        << result.outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Codes, CommandExitCodeTest, ::testing::Values(0, 3, 255));

#ifndef _WIN32
// A command ended by a signal: the signal, and no exit code.
TEST(ParentRecordTest, CommandsSignalReachesTheOutcome)
{
    const support::Result result = support::run(support::child({"raise", std::to_string(SIGTERM)}));
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.outcome.commandSignal, SIGTERM) << result.outcome.describe();
    EXPECT_FALSE(result.outcome.commandExitCode);
    EXPECT_NE(result.outcome.describe().find("ended by signal " + std::to_string(SIGTERM)), std::string::npos)
        << result.outcome.describe();
}
#endif

// A grandchild that holds the output on after the child has exited: the run
// ends with the grandchild's output, and the code is the child's.
TEST(ParentRecordTest, GrandchildHoldingTheOutputLeavesTheChildsCode)
{
    const support::Result result = support::run(support::child({"spawn-and-exit", "4", "sleep", "500", "text", "late"}));
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "late");
    EXPECT_EQ(result.outcome.commandExitCode, 4u) << result.outcome.describe();
}

// A command that closes its output and lives on: the output has ended, the
// command is still running, and its code is not known.
TEST(ParentRecordTest, CommandRunningOnAfterItsOutputHasNoCode)
{
    relay::Run run(support::child({"pid", "close-outputs", "sleep", "60000"}));
    std::string output;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    const std::vector<long> pids = pidsIn(output);
    ASSERT_EQ(pids.size(), 1u) << output;
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_EQ(outcome.commandState, RELAY_COMMAND_RUNNING) << outcome.describe();
    EXPECT_FALSE(outcome.commandExitCode);
    EXPECT_FALSE(outcome.commandSignal);
    EXPECT_NE(outcome.describe().find("still running"), std::string::npos) << outcome.describe();
    support::killProcess(pids[0]);
}

// An aborted command's own ending: a clean-up that ends with 0 reports 0.
TEST(ParentRecordTest, AbortedCommandsCodeIsReported)
{
    const std::filesystem::path mark = support::scratchFile("cleaned-up");
    relay::Run run(support::child({"clean-up", "10", mark.string(), "pid", "sleep", "60000"}));
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    run.requestAbort();
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_EQ(outcome.commandExitCode, 0u) << outcome.describe();
    std::filesystem::remove(mark);
}

#ifndef _WIN32
// A command that the interrupt ends: SIGINT is its ending.
TEST(ParentRecordTest, InterruptedCommandsSignalIsReported)
{
    relay::Run run(support::child({"pid", "sleep", "60000"}));
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    run.requestAbort();
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_EQ(outcome.commandSignal, SIGINT) << outcome.describe();
}
#endif

// With passOnDuringAbort, what the command writes as it cleans up after the
// interrupt arrives whole, before the closing zero byte; it is far more than
// a pipe holds.
TEST(ParentRecordTest, CleanUpArrivesWholeWithPassOn)
{
    const std::filesystem::path mark = support::scratchFile("cleaned-up");
    // Wine passes some 15 KiB/s on byte by byte, and the abort waits 2 s.
    const std::size_t bytes = support::underWine() ? 4000 : 307200;
    relay::Options options =
        support::child({"clean-up", std::to_string(bytes), mark.string(), "pid", "sleep", "60000"});
    options.passOnDuringAbort = true;
    relay::Run run(options);
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    run.requestAbort();
    const relay::Outcome outcome = run.wait([&](std::string_view piece) { output.append(piece); });
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_TRUE(outcome.zeroByte) << outcome.describe();
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the clean-up was cut short";
    const std::string after = output.substr(output.find('\n') + 1);
    EXPECT_EQ(after.size(), bytes) << "the clean-up's output did not arrive whole";
    EXPECT_EQ(after.find_first_not_of('c'), std::string::npos);
    std::filesystem::remove(mark);
}

// Run::kill, the second stop, ends a child that ignores the interrupt and its
// grandchild at once. POSIX: after the abort has timed out. Windows: while
// the abort waits (after its end such a child, writing on, ends of itself on
// the broken pipe), which ends the relay too, in the same job.
TEST(ParentRecordTest, KillEndsAChildIgnoringTheInterruptAndItsGrandchild)
{
    if (support::underWine() && support::wineMajorVersion() < 10) {
        GTEST_SKIP() << "Wine before 10 cannot deliver a console Ctrl+Break to a process group";
    }
    relay::Run run(support::child({"ignore-interrupt", "fork", "ignore-interrupt", "pid", "sleep", "60000"}));
    std::string output;
    const bool ready = linesWithin(run, output, 2, std::chrono::seconds(20));
    const std::vector<long> pids = pidsIn(output);
    ASSERT_TRUE(ready && pids.size() == 2) << output;
    run.requestAbort();
#ifdef _WIN32
    run.kill();
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_FALSE(outcome.commandExitCode) << outcome.describe();
#else
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_EQ(outcome.ending(), Ending::abortTimedOut) << outcome.describe();
    EXPECT_EQ(outcome.commandState, RELAY_COMMAND_RUNNING) << outcome.describe();
    EXPECT_TRUE(support::processExists(pids[0]) && support::processExists(pids[1]));
    run.kill();
#endif
    for (const long pid : pids) {
        const bool gone = support::within(std::chrono::seconds(5), [&] { return !support::processExists(pid); });
        EXPECT_TRUE(gone) << "process " << pid << " outlived Run::kill";
        if (!gone) {
            support::killProcess(pid);
        }
    }
}

// Run::kill before the command has started, or after it has ended, does
// nothing, and the run ends as it would.
// A kill that comes while the command is still starting is not lost.
TEST(ParentRecordTest, KillRightAfterTheStartEndsTheCommand)
{
    relay::Run run(support::child({"sleep", "3000", "text", "still-alive"}));
    run.kill();
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(output.find("still-alive"), std::string::npos) << outcome.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << outcome.describe();
}

TEST(ParentRecordTest, KillAfterTheEndChangesNothing)
{
    relay::Run run(support::child({"exit", "3"}));
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    run.kill();
    EXPECT_EQ(outcome.commandExitCode, 3u) << outcome.describe();
}

// A block given as it stands, with stale bytes after the line feed: no record
// is taken, the relay writes only status and marker, and the outcome says
// that the code is not known.
TEST(ParentRecordTest, OriginalBlockWithStaleBytesGetsNoCode)
{
    relay::Options options = support::child({"exit", "3"});
    const std::string stale(64, '\xA5');
    options.controlBlock = support::block(options.commandLine + "\n" + stale);
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_FALSE(result.outcome.hasRecord);
    EXPECT_FALSE(result.outcome.commandExitCode);
    EXPECT_NE(result.outcome.describe().find("no extension record"), std::string::npos) << result.outcome.describe();
}

// With the record the relay takes a command line far beyond the original
// 1,999 bytes, up to maxCommandLine (a long compile or link line, what xargs
// makes of a file list), and every word of it reaches the command.
struct LongLineCase {
    const char* name;
    std::size_t length;
};

void PrintTo(const LongLineCase& c, std::ostream* out)
{
    *out << c.name;
}

class ParentLongCommandLineTest : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(ParentLongCommandLineTest, ReachesTheCommandWhole)
{
    relay::Options options = support::child({"args"});
    std::vector<std::string> words;
    std::string expected;
    for (std::size_t i = 0; options.commandLine.size() < GetParam().length; ++i) {
        std::string word = "src/file-" + std::to_string(i) + ".c";
        const std::size_t room = GetParam().length - options.commandLine.size() - 1;
        if (room < word.size() + 1 + 20) {
            word = std::string(room, 'w'); // the last word makes the length exact
        }
        options.commandLine += " " + word;
        expected += "[" + word + "]\n";
    }
    ASSERT_EQ(options.commandLine.size(), GetParam().length);
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output.size(), expected.size());
    EXPECT_TRUE(result.output == expected) << "the words that came differ from those sent";
}

#ifdef _WIN32
const LongLineCase longLines[] = {{"TwentyThousandCharacters", 20000}, {"TheLimit", relay::maxCommandLine}};
#else
const LongLineCase longLines[] = {{"FortyThousandBytes", 40000}, {"TheLimit", relay::maxCommandLine}};
#endif

INSTANTIATE_TEST_SUITE_P(ParentLengths, ParentLongCommandLineTest, ::testing::ValuesIn(longLines),
                         [](const auto& test) { return std::string(test.param.name); });

// A line beyond the limit is refused before anything starts, with the limit named.
TEST(ParentRecordTest, CommandLineOverTheLimitIsAnErrorThatNamesIt)
{
    relay::Options options = support::child({"exit", "0"});
    options.commandLine += " pad " + std::string(relay::maxCommandLine - options.commandLine.size() - 4, 'w');
    ASSERT_EQ(options.commandLine.size(), relay::maxCommandLine + 1);
    try {
        relay::Run run(options);
        FAIL() << "a command line over the limit was taken";
    } catch (const relay::Error& error) {
        EXPECT_NE(std::string(error.what()).find(std::to_string(relay::maxCommandLine)), std::string::npos)
            << error.what();
    }
}

#ifdef _WIN32
// The library's limit counts what CreateProcessW takes, UTF-16 characters,
// not bytes: two-byte characters beyond the limit in bytes are taken (the
// run starts; how the relay takes the line is ParentLongCommandLineTest's case);
// characters beyond U+FFFF count twice.
TEST(ParentRecordWindowsTest, LimitCountsUtf16Characters)
{
    relay::Options options = support::child({"exit", "0"});
    options.commandLine += " pad ";
    const std::size_t room = relay::maxCommandLine - options.commandLine.size();
    relay::Options twoByte = options;
    for (std::size_t i = 0; i < room; ++i) {
        twoByte.commandLine += "\xCE\xA9"; // one UTF-16 character
    }
    ASSERT_GT(twoByte.commandLine.size(), relay::maxCommandLine);
    EXPECT_NO_THROW(support::run(twoByte));
    relay::Options fourByte = options;
    for (std::size_t i = 0; i < room / 2 + 1; ++i) {
        fourByte.commandLine += "\xF0\x9F\x98\x80"; // two UTF-16 characters
    }
    EXPECT_THROW(relay::Run run(fourByte), relay::Error);
}

// Words, a working directory and an environment of any characters reach the
// command exactly (UTF-8 in, Unicode to the system).
TEST(ParentRecordWindowsTest, TextOfAnyCharactersArrivesExactly)
{
    const std::string words[] = {"\xC5\x81\xC3\xB3" "d\xC5\xBA.txt", "\xE6\x97\xA5\xE6\x9C\xAC", "a\xEF\xBC\x82" "b",
                                 "\xCE\xA9"};
    relay::Options options = support::child({"wide-cwd", "wide-env", "RELAY_TEST_WORD", "wide-args", words[0],
                                             words[1], words[2], words[3]});
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / std::filesystem::u8path("relay-test-\xC5\x81\xC3\xB3" "d\xC5\xBA");
    std::filesystem::create_directories(directory);
    options.workingDirectory = directory;
    options.environment = std::vector<std::string>{"RELAY_TEST_WORD=\xCE\xA9", "SystemRoot=C:\\windows"};
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    std::string expected = directory.u8string() + "\n\xCE\xA9\n";
    for (const std::string& word : words) {
        expected += "[" + word + "]\n";
    }
    EXPECT_EQ(result.output, expected);
    std::filesystem::remove(directory);
}

// Text that is not UTF-8 is an Error that names the option.
TEST(ParentRecordWindowsTest, TextThatIsNotUtf8IsNamed)
{
    relay::Options options = support::child({"exit", "0"});
    options.commandLine += " \xFF";
    try {
        relay::Run run(options);
        FAIL() << "a command line that is not UTF-8 was taken";
    } catch (const relay::Error& error) {
        EXPECT_NE(std::string(error.what()).find("Options::commandLine"), std::string::npos) << error.what();
    }
    options = support::child({"exit", "0"});
    options.environment = std::vector<std::string>{"A=\xC3"};
    try {
        relay::Run run(options);
        FAIL() << "an environment entry that is not UTF-8 was taken";
    } catch (const relay::Error& error) {
        EXPECT_NE(std::string(error.what()).find("Options::environment"), std::string::npos) << error.what();
    }
}
#endif

} // namespace
