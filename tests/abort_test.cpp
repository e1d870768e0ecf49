// The abort: the parent writes "x", the relay interrupts the child's process
// group after the next byte, waits at most 2 s and reports what happened.
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <cerrno>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#endif

namespace {

using relay::Ending;
using Clock = std::chrono::steady_clock;

// Skips a test that needs the interrupt to arrive where it cannot: Wine
// before 10 cannot send a console Ctrl+Break to a process group.
#define REQUIRE_INTERRUPTS()                                                                          \
    if (support::underWine() && support::wineMajorVersion() < 10) {                                   \
        GTEST_SKIP() << "Wine " << support::wineMajorVersion() << " cannot deliver a console Ctrl+Break " \
                        "to a process group (Wine 10 can)";                                            \
    }

// A run of the test child that reads its "pid N" line before going on.
class Started {
public:
    explicit Started(const relay::Options& options) : run_(options)
    {
        const bool ready = support::within(std::chrono::seconds(20), [&] {
            run_.pump(collect(), std::chrono::milliseconds(20));
            return output_.find('\n') != std::string::npos;
        });
        if (!ready) {
            ADD_FAILURE() << "the child never said it was ready; output so far: " << output_;
            return;
        }
        pid_ = std::stol(output_.substr(4));
    }
    ~Started()
    {
        for (const long pid : cleanUp_) {
            support::killProcess(pid);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    relay::Run& run() { return run_; }
    long childPid() const { return pid_; }
    std::string& output() { return output_; }
    relay::Outcome wait() { return run_.wait(collect()); }
    void killAtTheEnd(long pid) { cleanUp_.push_back(pid); }

private:
    relay::OutputHandler collect()
    {
        return [this](std::string_view bytes) { output_.append(bytes); };
    }

    relay::Run run_;
    std::string output_;
    long pid_ = -1;
    std::vector<long> cleanUp_;
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Everything after the ready line is the child's ticks, none lost, and the
// stream is closed: the relay passed on the byte after which it saw the
// request and nothing after it.
void expectOnlyTicksAfterReady(const std::string& output)
{
    const std::string rest = output.substr(output.find('\n') + 1);
    EXPECT_EQ(rest.find_first_not_of('.'), std::string::npos) << rest;
}

// A child that ends on the interrupt: status 0xFE after the first wait.
TEST(AbortTest, ChildEndsOnTheInterrupt)
{
    REQUIRE_INTERRUPTS();
    Started started(support::child({"pid", "tick", "20", "-1"}));
    started.killAtTheEnd(started.childPid());
    started.run().requestAbort();
    const auto requested = Clock::now();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_EQ(outcome.status, relay::status::aborted);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_TRUE(outcome.zeroByte);
    EXPECT_LT(secondsSince(requested), 1.5) << "the child should end within the first 200 ms wait";
    expectOnlyTicksAfterReady(started.output());
    EXPECT_TRUE(support::within(std::chrono::seconds(2), [&] { return !support::processExists(started.childPid()); }));
}

// A child that ignores the interrupt: status 0xFB after about 2 s, exit code
// 0, and the child is left running.
TEST(AbortTest, ChildIgnoringTheInterruptTimesOut)
{
    Started started(support::child({"ignore-interrupt", "pid", "sleep", "60000"}));
    started.killAtTheEnd(started.childPid());
    started.run().requestAbort();
    const auto requested = Clock::now();
    const relay::Outcome outcome = started.wait();
    const double waited = secondsSince(requested);
    EXPECT_EQ(outcome.ending(), Ending::abortTimedOut) << outcome.describe();
    EXPECT_EQ(outcome.status, relay::status::abortTimeout);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_TRUE(outcome.zeroByte);
    EXPECT_GT(waited, 1.8);
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(started.output().substr(started.output().find('\n') + 1), "");
    EXPECT_TRUE(support::processExists(started.childPid())) << "the relay must never end the child by force";
    // Left running, it is named, so that a person can end it.
    ASSERT_TRUE(outcome.commandProcessGroup.has_value()) << outcome.describe();
    EXPECT_EQ(static_cast<long>(*outcome.commandProcessGroup), started.childPid());
    EXPECT_NE(outcome.describe().find(std::to_string(started.childPid())), std::string::npos) << outcome.describe();
}

// A child left running after a timed-out abort holds a pipe whose reader has
// gone with the relay: its next write fails instead of blocking for ever.
TEST(AbortTest, ChildLeftRunningGetsABrokenPipe)
{
    Started started(support::child({"ignore-interrupt", "pid", "tick", "20", "-1"}));
    started.killAtTheEnd(started.childPid());
    started.run().requestAbort();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::abortTimedOut) << outcome.describe();
    expectOnlyTicksAfterReady(started.output());
    EXPECT_TRUE(support::within(std::chrono::seconds(5), [&] { return !support::processExists(started.childPid()); }))
        << "the child still runs: something other than the relay holds the pipe's read end";
}

// A child that writes nothing after the request is aborted all the same,
// within the watch's interval and the interrupt's first wait.
TEST(AbortTest, SilentChildIsAborted)
{
    REQUIRE_INTERRUPTS();
    Started started(support::child({"pid", "sleep", "60000"}));
    started.killAtTheEnd(started.childPid());
    started.run().requestAbort();
    const auto requested = Clock::now();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_TRUE(outcome.zeroByte);
    EXPECT_LT(secondsSince(requested), 1.5) << "a silent child must not hold the abort back";
    EXPECT_EQ(started.output().substr(started.output().find('\n') + 1), "");
    EXPECT_TRUE(support::within(std::chrono::seconds(2), [&] { return !support::processExists(started.childPid()); }));
}

// A request made once the child has written and fallen silent: everything it
// wrote before is passed on, and the abort acts during the silence.
TEST(AbortTest, RequestDuringSilenceAfterOutput)
{
    REQUIRE_INTERRUPTS();
    Started started(support::child({"pid", "tick", "10", "5", "text", ";", "sleep", "60000"}));
    started.killAtTheEnd(started.childPid());
    ASSERT_TRUE(support::within(std::chrono::seconds(20), [&] {
        started.run().pump([&](std::string_view bytes) { started.output().append(bytes); }, std::chrono::milliseconds(20));
        return started.output().find(';') != std::string::npos;
    }));
    started.run().requestAbort();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_EQ(started.output().substr(started.output().find('\n') + 1), ".....;");
}

// "x" in the block from the start: the child is started all the same and
// aborted at once, after its first byte or before it; nothing after that
// byte is passed on.
TEST(AbortTest, RequestAlreadyThereAtTheStart)
{
    REQUIRE_INTERRUPTS();
    relay::Options options;
    options.relay = support::relayPath();
    options.controlBlock = support::block(
        relay::quoteCommandLine({support::childPath(), "text", "ab", "sleep", "200", "text", "c", "sleep", "5000"}) +
            "\n",
        relay::abortRequest);
    const auto start = Clock::now();
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::aborted) << result.outcome.describe();
    EXPECT_TRUE(result.output == "a" || result.output.empty()) << result.output;
    EXPECT_TRUE(result.outcome.zeroByte);
    EXPECT_LT(secondsSince(start), 5.0);
}

// A request at any moment of the start-up lands: the interrupt waits until
// the child can receive it (a console program that has not attached to the
// console yet never would), so that no child is left running. Each moment is
// tried several times: a single try passed a relay without that wait about a
// third of the time.
class AbortMomentTest : public ::testing::TestWithParam<int> {};

TEST_P(AbortMomentTest, RequestSoonAfterTheStartEndsTheChild)
{
    REQUIRE_INTERRUPTS();
    for (int attempt = 0; attempt < 4; ++attempt) {
        relay::Options options = support::child({"sleep", "60000"});
        if (GetParam() < 0) {
            options.controlBlock = support::block(options.commandLine + "\n", relay::abortRequest);
        }
        relay::Run run(options);
        if (GetParam() >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
            run.requestAbort();
        }
        const auto requested = Clock::now();
        const relay::Outcome outcome = run.wait([](std::string_view) {});
        EXPECT_EQ(outcome.ending(), Ending::aborted) << "attempt " << attempt << ": " << outcome.describe();
        EXPECT_LT(secondsSince(requested), 5.0) << "attempt " << attempt;
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, AbortMomentTest, ::testing::Values(-1, 0, 1, 10, 30),
                         [](const ::testing::TestParamInfo<int>& moment) {
                             return moment.param < 0 ? std::string("InTheBlock")
                                                     : "After" + std::to_string(moment.param) + "ms";
                         });

// A parent that has stopped reading (its handler busy, a pager not scrolled)
// and asks for the abort: the relay, held in a write to the full channel,
// gives way to the request, and the child ends while the parent still reads
// nothing.
TEST(AbortTest, RequestWhileTheParentIsNotReading)
{
    REQUIRE_INTERRUPTS();
    Started started(support::child({"pid", "tick", "0", "-1"}));
    started.killAtTheEnd(started.childPid());
    // Long enough for the child to fill the channel and the relay pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(support::underWine() ? 1500 : 300));
    started.run().requestAbort();
    EXPECT_TRUE(support::within(std::chrono::seconds(3), [&] { return !support::processExists(started.childPid()); }))
        << "the child ran on while the parent was not reading";
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_TRUE(outcome.zeroByte);
    expectOnlyTicksAfterReady(started.output());
}

// A child that writes a good deal as it cleans up after the interrupt (a
// compiler removing its partial outputs, a build tool's summary) is not held
// on a full pipe: the relay reads and drops what it writes during the waits,
// the clean-up runs to its end, and none of it is passed on.
TEST(AbortTest, CleanUpAfterTheInterruptRunsToItsEnd)
{
    REQUIRE_INTERRUPTS();
    const std::filesystem::path mark = support::scratchFile("cleaned-up");
    // Far more than a pipe holds (64 KiB on Linux, 4 KiB under Wine).
    const std::string bytes = support::underWine() ? "65536" : "307200";
    Started started(support::child({"clean-up", bytes, mark.string(), "pid", "sleep", "60000"}));
    started.killAtTheEnd(started.childPid());
    started.run().requestAbort();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the clean-up was cut short";
    EXPECT_EQ(started.output().substr(started.output().find('\n') + 1), "") << "the clean-up was passed on";
    std::filesystem::remove(mark);
}

// An upper-case X is no request.
TEST(AbortTest, UpperCaseXIsNoRequest)
{
    relay::Options options;
    options.relay = support::relayPath();
    options.controlBlock =
        support::block(relay::quoteCommandLine({support::childPath(), "text", "abc", "sleep", "50", "text", "def"}) + "\n",
                       'X');
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "abcdef");
}

// The interrupt goes to the child's whole process group: a grandchild in it
// ends too, although the child that led the group has already gone.
TEST(AbortTest, InterruptReachesTheChildsWholeGroup)
{
    REQUIRE_INTERRUPTS();
    Started started(support::child({"spawn", "pid", "tick", "20", "-1"}));
    const long grandchild = started.childPid();
    started.killAtTheEnd(grandchild);
    started.run().requestAbort();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_TRUE(support::within(std::chrono::seconds(2), [&] { return !support::processExists(grandchild); }))
        << "the grandchild in the child's group did not get the interrupt";
}

#ifndef _WIN32
char processState(long pid)
{
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    char state = '?';
    if (file != nullptr) {
        if (std::fscanf(file, "%*d %*s %c", &state) != 1) {
            state = '?';
        }
        std::fclose(file);
    }
    return state;
}

// A stopped child (SIGSTOP, or SIGTTIN from reading a terminal) is woken to
// act on the interrupt, and the abort ends it.
TEST(AbortTest, StoppedChildIsAborted)
{
    Started started(support::child({"pid", "stop", "sleep", "60000"}));
    started.killAtTheEnd(started.childPid());
    ASSERT_TRUE(support::within(std::chrono::seconds(10), [&] { return processState(started.childPid()) == 'T'; }));
    started.run().requestAbort();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_TRUE(support::within(std::chrono::seconds(2), [&] { return !support::processExists(started.childPid()); }));
}

// A child that stops itself in the same moment as the interrupt comes (its
// own SIGSTOP is taken after the relay's SIGCONT) is continued again during
// the waits, acts on the interrupt, and the run ends aborted: a stopped child
// would otherwise be left for good, reported as running on.
TEST(AbortTest, ChildStoppingAsTheInterruptComesIsContinued)
{
    Started started(support::child({"stop-on-interrupt", "pid", "sleep", "60000"}));
    started.killAtTheEnd(started.childPid());
    started.run().requestAbort();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_TRUE(support::within(std::chrono::seconds(2), [&] { return !support::processExists(started.childPid()); }));
}

// A parent that ignores SIGCHLD passes that on to the relay through exec;
// the relay's child must still be its own to wait for: a child that ends on
// the interrupt is reported as aborted, not as still running.
TEST(AbortTest, RelayStartedWithChildSignalsIgnoredReportsTruly)
{
    relay::Options options = support::child({"pid", "sleep", "60000"});
    const std::string relayPath = options.relay.string();
    options.relay = "/bin/sh";
    options.arguments = [relayPath](const std::string& mapping, const std::string& channel) {
        return std::vector<std::string>{"-c", "trap '' CHLD; exec \"$0\" \"$1\" \"$2\"", relayPath, mapping, channel};
    };
    Started started(options);
    started.killAtTheEnd(started.childPid());
    started.run().requestAbort();
    const auto requested = Clock::now();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_LT(secondsSince(requested), 1.5);
}

// A parent that starts the relay with every signal blocked (a thread that
// waits for signals passes its mask on through exec) does not disable the
// abort: the relay unblocks what it relies on, and its child starts with an
// empty mask.
TEST(AbortTest, RelayStartedWithSignalsBlockedAbortsASilentChild)
{
    relay::Options options = support::child({"pid", "signals", "sleep", "60000"});
    const std::string relayPath = options.relay.string();
    options.relay = support::childPath();
    options.arguments = [relayPath](const std::string& mapping, const std::string& channel) {
        return std::vector<std::string>{"blocked", relayPath, mapping, channel};
    };
    Started started(options);
    started.killAtTheEnd(started.childPid());
    ASSERT_TRUE(support::within(std::chrono::seconds(20), [&] {
        started.run().pump([&](std::string_view bytes) { started.output().append(bytes); }, std::chrono::milliseconds(20));
        return started.output().find("mask") != std::string::npos && started.output().back() == '\n';
    }));
    EXPECT_NE(started.output().find("mask empty\n"), std::string::npos) << started.output();
    started.run().requestAbort();
    const auto requested = Clock::now();
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_LT(secondsSince(requested), 1.5);
}

// Whether the relay's child, once the relay has gone, was reaped by the
// relay: a child that was not is ours now (we are its subreaper) and can be
// looked at without reaping it.
bool reapedByTheRelay(long pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The relay reaps a child that has ended before it leaves, on the output's
// end and on an abort alike, so that a parent which is the system's reaper
// for it (process 1 in a container, a subreaper) is not left with a zombie.
TEST(AbortTest, RelayReapsItsEndedChild)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L), 0);
    {
        const support::Result result = support::run(support::child({"pid"}));
        EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
        ASSERT_EQ(result.output.rfind("pid ", 0), 0u) << result.output;
        EXPECT_TRUE(reapedByTheRelay(std::stol(result.output.substr(4)))) << "after the output ended";
    }
    {
        Started started(support::child({"pid", "sleep", "60000"}));
        started.killAtTheEnd(started.childPid());
        started.run().requestAbort();
        const relay::Outcome outcome = started.wait();
        EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
        EXPECT_TRUE(reapedByTheRelay(started.childPid())) << "after the abort";
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L), 0);
}

// The relay has no handler of its own: an interrupt sent to its own group
// ends it at once, with no status stored and no zero byte, and the library
// reports that the relay died. The child, in its own group, is not touched.
TEST(AbortTest, InterruptToTheRelaysOwnGroupEndsTheRelay)
{
    Started started(support::child({"pid", "tick", "20", "-1"}));
    started.killAtTheEnd(started.childPid());
    ASSERT_EQ(kill(-static_cast<pid_t>(started.run().relayProcessId()), SIGINT), 0);
    const relay::Outcome outcome = started.wait();
    EXPECT_EQ(outcome.ending(), Ending::relayDied) << outcome.describe();
    EXPECT_EQ(outcome.signal, SIGINT);
    EXPECT_EQ(outcome.status, 0xFF);
    EXPECT_EQ(outcome.marker, relay::markerAttached);
    EXPECT_FALSE(outcome.zeroByte);
    EXPECT_TRUE(support::processExists(started.childPid()));
}
#endif

} // namespace
