// Faults from the child, the parent and the system: nothing is lost and the
// outcome is reported truly.
#include "payload.h"
#include "support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using relay::Ending;

// A parent that reads slowly: the full pipes hold the child back, and nothing
// is dropped or reordered.
TEST(FaultTest, SlowReaderLosesNothing)
{
    const std::size_t size = support::underWine() ? 64u << 10 : 512u << 10;
    relay::Run run(support::child({"random", "99", std::to_string(size)}));
    std::string output;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) {
        output.append(bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_TRUE(outcome.zeroByte);
    EXPECT_TRUE(output == payload::expected(99, size)) << "got " << output.size() << " of " << size << " bytes, or changed";
}

#ifndef _WIN32
// A child killed by a signal in the middle of its output: everything it
// wrote is passed on, and the run ends with 0x00.
TEST(FaultTest, ChildKilledMidOutput)
{
    const support::Result result = support::run(support::child({"text", "partial", "raise", "9", "text", "never"}));
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "partial");
    EXPECT_TRUE(result.outcome.zeroByte);
}

// The relay killed in the middle of a run: the library reports that it died,
// with no zero byte and the status as the parent left it, and does not hang
// on the child that still holds the channel.
TEST(FaultTest, RelayKilledMidRun)
{
    relay::Run run(support::child({"pid", "tick", "10", "-1"}));
    std::string output;
    ASSERT_TRUE(support::within(std::chrono::seconds(10), [&] {
        run.pump([&](std::string_view bytes) { output.append(bytes); }, std::chrono::milliseconds(20));
        return output.find('.') != std::string::npos;
    }));
    const long child = std::stol(output.substr(4));
    ASSERT_EQ(kill(static_cast<pid_t>(run.relayProcessId()), SIGKILL), 0);
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    support::killProcess(child);
    EXPECT_EQ(outcome.ending(), Ending::relayDied) << outcome.describe();
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_EQ(outcome.status, 0xFF);
    EXPECT_FALSE(outcome.zeroByte);
}

#ifndef _WIN32
// A non-blocking channel that fills before the parent reads: the relay waits
// until it takes each byte, and nothing is dropped.
TEST(FaultTest, NonBlockingChannelLosesNothing)
{
    const std::size_t size = 256u << 10; // several times what a pipe holds
    relay::Options options = support::child({"random", "5", std::to_string(size)});
    const std::string relayPath = options.relay.string();
    options.relay = support::childPath();
    options.arguments = [relayPath](const std::string& mapping, const std::string& channel) {
        return std::vector<std::string>{"nonblocking", channel, relayPath, mapping, channel};
    };
    relay::Run run(options);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the channel fill
    std::string output;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_TRUE(outcome.zeroByte);
    EXPECT_TRUE(output == payload::expected(5, size)) << "got " << output.size() << " of " << size << " bytes, or changed";
}

// A handle argument that names a descriptor open only for reading: every
// write fails, and the run still ends and reports that the child's bytes
// were lost (0xFC, exit code 0xFFFFFFFF), not that its output ended.
TEST(FaultTest, ChannelOpenOnlyForReading)
{
    relay::Options options = support::child({"text", "dropped"});
    const std::string relayPath = options.relay.string();
    options.relay = "/bin/sh";
    options.arguments = [relayPath](const std::string& mapping, const std::string&) {
        return std::vector<std::string>{"-c", "exec 7</dev/null; exec \"$0\" \"$1\" 7", relayPath, mapping};
    };
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::channelFailed) << result.outcome.describe();
    EXPECT_EQ(result.outcome.exitCode, relay::relayFailureExitCode);
    EXPECT_FALSE(result.outcome.zeroByte);
    EXPECT_EQ(result.output, "");
}
#endif

// valgrind's memcheck finds nothing in the relay on an ordinary run.
TEST(FaultTest, MemcheckFindsNothingInTheRelay)
{
#ifdef RELAY_UNDER_ASAN
    GTEST_SKIP() << "the relay of a sanitizer build cannot run under valgrind";
#endif
#ifdef RELAY_STATIC_RELAY
    GTEST_SKIP() << "a statically linked relay: memcheck reports glibc's own start-up there (use the debug build)";
#endif
    if (access("/usr/bin/valgrind", X_OK) != 0) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    relay::Options options = support::child({"text", "checked", "err", "00"});
    const std::string relayPath = options.relay.string();
    options.relay = "/usr/bin/valgrind";
    options.arguments = [relayPath](const std::string& mapping, const std::string& channel) {
        return std::vector<std::string>{"--quiet", "--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=all",
                                        "--log-fd=2", relayPath, mapping, channel};
    };
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.exitCode, 0u) << "memcheck reported errors (exit code 99): " << result.outcome.describe();
    EXPECT_EQ(result.output, std::string("checked\0", 8));
}
#endif

class TinyBlockTest : public ::testing::TestWithParam<int> {};

// Blocks of 1, 2 and 3 bytes hold no command line: no crash, status 0xFD
// where the block has room for it, the zero byte, the failure exit code.
TEST_P(TinyBlockTest, EndsAsALaunchFailure)
{
    relay::Options options;
    options.relay = support::relayPath();
    options.controlBlock = std::string("\xFF\x00\x00", 3).substr(0, static_cast<std::size_t>(GetParam()));
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.status, relay::status::launchFailed);
    if (GetParam() >= 2) {
        EXPECT_EQ(result.outcome.marker, relay::markerAttached);
        EXPECT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    }
    EXPECT_EQ(result.outcome.exitCode, relay::relayFailureExitCode);
    EXPECT_TRUE(result.outcome.zeroByte);
    EXPECT_EQ(result.output, "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, TinyBlockTest, ::testing::Values(1, 2, 3));

// A child that reads, writes or closes its standard input does the relay no harm.
TEST(FaultTest, ChildUsingItsStandardInput)
{
#ifdef _WIN32
    // A console program without a standard input handle may be given its
    // console's input instead, and would wait there for a key.
    const std::vector<relay::Input> inputs = {relay::Input::null};
#else
    const std::vector<relay::Input> inputs = {relay::Input::null, relay::Input::closed};
#endif
    for (const relay::Input input : inputs) {
        relay::Options options = support::child({"read-stdin", "write-stdin", "close-stdin", "write-stdin", "read-stdin", "text", "ok"});
        options.input = input;
        const support::Result result = support::run(options);
        EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
        EXPECT_EQ(result.output, "read 0\nread 0\nok");
    }
}

} // namespace
