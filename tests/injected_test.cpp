// The real relay with one of its system calls made to fail on purpose (strace's
// fault injection): each failure is retried where retrying is right, or ends
// the run with an outcome that says what happened; never a run that hangs, a
// byte out of place, or a command left behind.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#ifndef _WIN32

namespace {

using relay::Ending;

// A run through the relay under strace with `injection`.
struct Injected {
    std::string relay;
    explicit Injected(const std::string& injection) : relay(support::injectedRelay(injection)) {}
    ~Injected()
    {
        if (!relay.empty()) {
            std::filesystem::remove(relay);
        }
    }
    Injected(const Injected&) = delete;
    Injected& operator=(const Injected&) = delete;
};

#define SKIP_WITHOUT_STRACE(injected)                                                                                 \
    if ((injected).relay.empty()) {                                                                                   \
        GTEST_SKIP() << "strace is not installed or cannot trace here";                                              \
    }

relay::Options through(const Injected& injected, const std::vector<std::string>& operations, bool readAvailable)
{
    relay::Options options = support::child(operations);
    options.relay = injected.relay;
    options.readAvailable = readAvailable;
    return options;
}

std::string modeName(bool readAvailable)
{
    return readAvailable ? "ReadAvailable" : "ByteMode";
}

// The relay's first look at how the command ended, interrupted: it looks
// again, and the command's exit code is not lost.
TEST(InjectedTest, InterruptedWaitidKeepsTheExitCode)
{
    const Injected injected("waitid:error=EINTR:when=1");
    SKIP_WITHOUT_STRACE(injected);
    const support::Result result = support::run(through(injected, {"text", "hello", "exit", "7"}, true));
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.outcome.commandExitCode, 7u) << result.outcome.describe();
    EXPECT_EQ(result.output, "hello");
}

// The third fcntl is the look at the channel's handle: refused, the channel
// reads as one that names nothing, every write fails, and the run that lost
// the command's bytes ends as "channel failed", not as an output that ended.
TEST(InjectedTest, ChannelThatCannotBeLookedAtEndsAsChannelFailed)
{
    const Injected injected("fcntl:error=EBADF:when=3");
    SKIP_WITHOUT_STRACE(injected);
    const support::Result result = support::run(through(injected, {"text", "lost", "exit", "3"}, true));
    EXPECT_EQ(result.outcome.ending(), Ending::channelFailed) << result.outcome.describe();
    EXPECT_EQ(result.outcome.exitCode, relay::relayFailureExitCode);
    EXPECT_EQ(result.outcome.commandExitCode, 3u) << "the command ran to its end: " << result.outcome.describe();
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.outcome.describe().find("bytes were lost"), std::string::npos) << result.outcome.describe();
}

struct WriteCase {
    const char* error;
    bool readAvailable;
    Ending ending;
};

void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << c.error << " " << modeName(c.readAvailable);
}

class InjectedWriteTest : public ::testing::TestWithParam<WriteCase> {};

// The channel's second write fails: the stream is the first write's bytes
// and nothing after them (no later byte written behind a hole), the child
// runs to its end, and the status says that bytes were lost (0xFC, exit code
// 0xFFFFFFFF) where they were lost on the way (a full disk, an I/O error);
// a reader that closed its end (EPIPE) took no more by its own choice, and
// the output's end stands.
TEST_P(InjectedWriteTest, SecondWriteFailing)
{
    const WriteCase c = GetParam();
    const Injected injected(std::string("write:error=") + c.error + ":when=2");
    SKIP_WITHOUT_STRACE(injected);
    // In the read-what-is-there mode each piece is a write: the child's
    // pauses keep them apart.
    const support::Result result = support::run(
        through(injected, {"text", "a", "sleep", "100", "text", "b", "sleep", "100", "text", "c", "exit", "4"},
                c.readAvailable));
    EXPECT_EQ(result.outcome.ending(), c.ending) << result.outcome.describe();
    // What the first write carried, and nothing after it: "a", or "ab" where
    // a relay slowed down (the tracer, a loaded machine) read both pieces in
    // one; never "ac" (a hole) or the whole.
    if (c.readAvailable) {
        EXPECT_TRUE(result.output == "a" || result.output == "ab") << result.output;
    } else {
        EXPECT_EQ(result.output, "a");
    }
    EXPECT_EQ(result.outcome.commandExitCode, 4u) << result.outcome.describe();
    if (c.ending == Ending::channelFailed) {
        EXPECT_EQ(result.outcome.exitCode, relay::relayFailureExitCode);
        EXPECT_NE(result.outcome.describe().find("bytes were lost"), std::string::npos) << result.outcome.describe();
    } else {
        EXPECT_EQ(result.outcome.exitCode, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, InjectedWriteTest,
                         ::testing::Values(WriteCase{"ENOSPC", false, Ending::channelFailed},
                                           WriteCase{"ENOSPC", true, Ending::channelFailed},
                                           WriteCase{"EIO", false, Ending::channelFailed},
                                           WriteCase{"EIO", true, Ending::channelFailed},
                                           WriteCase{"EPIPE", false, Ending::outputEnded},
                                           WriteCase{"EPIPE", true, Ending::outputEnded}),
                         [](const auto& test) {
                             return std::string(test.param.error) + modeName(test.param.readAvailable);
                         });

class InjectedReadTest : public ::testing::TestWithParam<bool> {};

// A read of the relay pipe that fails (EIO) is not the end of the output: the
// relay closes the pipe, interrupts the command, and the run ends as "channel
// failed" within the abort's bounds, with a prefix of the command's bytes and
// the command gone, whether it was writing (it would be held on a full pipe)
// or silent (it would run on for good).
TEST_P(InjectedReadTest, FailedReadEndsTheCommandAndTheRun)
{
    const int before = support::callsBeforeTheRelay("read");
    ASSERT_GE(before, -1);
    for (const bool writing : {true, false}) {
        // The pipe's third read (a writing command) or its first (a silent one).
        const Injected injected("read:error=EIO:when=" + std::to_string(before + (writing ? 3 : 1)));
        SKIP_WITHOUT_STRACE(injected);
        const std::string text(4000, 'w');
        const std::vector<std::string> operations =
            writing ? std::vector<std::string>{"text", text, "random", "7", "4194304"}
                    : std::vector<std::string>{"sleep", "60000"};
        relay::Options options = through(injected, operations, GetParam());
        // Should the injection miss the pipe's read, the run still ends (as
        // an abort, which fails the test) instead of waiting for good.
        options.abortAfter = std::chrono::seconds(8);
        const auto start = std::chrono::steady_clock::now();
        const support::Result result = support::run(options);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << writing;
        EXPECT_EQ(result.outcome.ending(), Ending::channelFailed) << writing << ": " << result.outcome.describe();
        EXPECT_EQ(result.outcome.exitCode, relay::relayFailureExitCode) << writing;
        EXPECT_NE(result.outcome.describe().find("a read of the relay's pipe failed"), std::string::npos)
            << result.outcome.describe();
        EXPECT_EQ(text.compare(0, result.output.size(), result.output.substr(0, text.size())), 0) << writing;
        EXPECT_LT(result.output.size(), text.size() + 4194304u) << writing;
        // The record says how it ended: it is not left running.
        EXPECT_TRUE(result.outcome.commandExitCode || result.outcome.commandSignal)
            << writing << ": the command was left behind: " << result.outcome.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, InjectedReadTest, ::testing::Values(false, true),
                         [](const auto& test) { return modeName(test.param); });

} // namespace

#endif
