// The parent library's stops: the abort's signal and deadline, kill() that
// never reaches another's group, a relay that dies or does not answer, runs
// in a fork's child, leftover blocks, and what a failed start says.
#include "record_bytes.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using relay::Ending;
using Clock = std::chrono::steady_clock;

#ifndef _WIN32
// Every "pid N" in `output`.
std::vector<long> pidsIn(const std::string& output)
{
    std::vector<long> pids;
    for (std::size_t at = output.find("pid "); at != std::string::npos; at = output.find("pid ", at + 4)) {
        pids.push_back(std::atol(output.c_str() + at + 4));
    }
    return pids;
}

// Pumps `run` until `output` holds `count` line feeds or the time is up.
bool linesWithin(relay::Run& run, std::string& output, std::size_t count, std::chrono::milliseconds limit)
{
    return support::within(limit, [&] {
        run.pump([&](std::string_view bytes) { output.append(bytes); }, std::chrono::milliseconds(20));
        return static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) >= count;
    });
}

// Waits for the process to be gone, and kills it if it is not, so that no
// test leaves one behind; returns whether it went of its own.
bool goneWithin(long pid, std::chrono::milliseconds limit)
{
    const bool gone = support::within(limit, [&] { return !support::processExists(pid); });
    if (!gone) {
        support::killProcess(pid);
    }
    return gone;
}
#endif

TEST(ParentStopTest, AbortSignalThatIsNoSignalIsAnError)
{
    for (const int number : {-1, 12345}) {
        relay::Options options = support::child({"exit", "0"});
        options.abortSignal = number;
        EXPECT_THROW(relay::Run run(options), relay::Error) << number;
    }
}

TEST(ParentStopTest, NegativeAbortAfterIsAnError)
{
    relay::Options options = support::child({"exit", "0"});
    options.abortAfter = std::chrono::milliseconds(-1);
    EXPECT_THROW(relay::Run run(options), relay::Error);
}

// The run's own deadline: a pump with no timeout of its own returns at it,
// having asked for the abort, and the run ends aborted.
TEST(ParentStopTest, AbortAfterEndsASilentCommand)
{
    relay::Options options = support::child({"sleep", "60000"});
    options.abortAfter = std::chrono::milliseconds(300);
    relay::Run run(options);
    const auto start = Clock::now();
    const std::optional<relay::Outcome> first = run.pump([](std::string_view) {}, std::chrono::milliseconds(-1));
    EXPECT_FALSE(first) << "the pump ran past the run's deadline to the end";
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

// A deadline of 0 is a request that stands in the block before the relay
// starts: it is acted on before the command's first byte, while a shell is
// still starting, not after it has printed and may be forking its next
// command (which the interrupt to the group would then miss, and dash's
// `sh -c "echo started; sleep 30"` runs on).
TEST(ParentStopTest, AbortAfterZeroIsActedOnBeforeTheFirstByte)
{
    relay::Options options = support::child({"text", "started", "sleep", "30000"});
    options.abortAfter = std::chrono::milliseconds(0);
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::aborted) << result.outcome.describe();
    EXPECT_EQ(result.output, "");
}

// A deadline too far for the clock to hold is none: it does not wrap round to
// one already passed.
TEST(ParentStopTest, AbortAfterBeyondTheClockIsNever)
{
    relay::Options options = support::child({"sleep", "200", "text", "ran"});
    options.abortAfter = std::chrono::milliseconds::max();
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "ran");
}

// commandLeft() holds while the command runs, and no longer once it has
// been killed and its run has ended (on Windows, asked of the relay's job).
TEST(ParentStopTest, CommandLeftWhileItRunsAndNotOnceKilled)
{
    relay::Run run(support::child({"text", "ready", "sleep", "60000"}));
    std::string output;
    ASSERT_TRUE(support::within(std::chrono::seconds(20), [&] {
        run.pump([&](std::string_view bytes) { output.append(bytes); }, std::chrono::milliseconds(20));
        return output == "ready";
    })) << output;
    EXPECT_TRUE(run.commandLeft());
    run.kill();
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_TRUE(support::within(std::chrono::seconds(5), [&] { return !run.commandLeft(); })) << outcome.describe();
}

#ifndef _WIN32
TEST(ParentStopTest, ChannelNumberOfAStandardStreamIsAnError)
{
    for (const int number : {0, 1, 2, -2}) {
        relay::Options options = support::child({"exit", "0"});
        options.channelNumber = number;
        EXPECT_THROW(relay::Run run(options), relay::Error) << number;
    }
    relay::Options options = support::child({"text", "ok"});
    options.channelNumber = 7;
    const support::Result result = support::run(options);
    EXPECT_EQ(result.output, "ok");
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
}

// Options standing in for the relay: the test child's fake-... operation,
// given the relay's two arguments and one of its own.
relay::Options fakeRelay(const std::string& op, const std::string& value)
{
    relay::Options options = support::child({"exit", "0"});
    options.relay = support::childPath();
    options.arguments = [op, value](const std::string& mapping, const std::string& channel) {
        return std::vector<std::string>{op, mapping, channel, value};
    };
    return options;
}

TEST(ParentStopTest, AbortSignalStandsInTheRecord)
{
    relay::Options options = fakeRelay("fake-record-field", std::to_string(RELAY_RECORD_ABORT_SIGNAL_OFFSET));
    options.abortSignal = SIGTERM;
    const support::Result result = support::run(options);
    EXPECT_NE(result.outcome.relayError.find("field " + std::to_string(SIGTERM)), std::string::npos)
        << result.outcome.describe();
}

// A failed start names the system's reason that the relay stored, where the
// look along PATH finds the program and cannot tell why it would not start.
TEST(ParentStopTest, LaunchFailureNamesTheSystemsReasonFromTheRecord)
{
    relay::Options options = fakeRelay("fake-launch-failure", std::to_string(EAGAIN));
    options.commandLine = "sh -c true";
    const support::Result result = support::run(options);
    ASSERT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    EXPECT_NE(result.outcome.launchProblem.find(std::strerror(EAGAIN)), std::string::npos)
        << result.outcome.launchProblem;
    EXPECT_NE(result.outcome.launchProblem.find("found as"), std::string::npos) << result.outcome.launchProblem;
    EXPECT_EQ(result.outcome.launchError, std::optional<std::uint32_t>(EAGAIN));
}

// The same through the real relay, which stores the errno of the failed
// start: a file that may not be executed.
TEST(ParentStopTest, LaunchFailureNamesTheSystemsReason)
{
    const std::filesystem::path file = support::scratchFile("not-executable");
    {
        std::FILE* made = std::fopen(file.c_str(), "w");
        ASSERT_NE(made, nullptr);
        std::fputs("#!/bin/sh\necho ran\n", made);
        std::fclose(made);
    }
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = relay::quoteCommandLine({file.string()});
    const support::Result result = support::run(options);
    std::filesystem::remove(file);
    ASSERT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    EXPECT_NE(result.outcome.launchProblem.find(std::strerror(EACCES)), std::string::npos)
        << result.outcome.launchProblem;
    EXPECT_EQ(result.outcome.launchError, std::optional<std::uint32_t>(EACCES));
}

// The system's code of a failed start is on the outcome (a program that is
// not there: ENOENT), and on no other.
TEST(ParentStopTest, LaunchFailureGivesTheSystemsCode)
{
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = "relay-no-such-program-anywhere";
    const support::Result missing = support::run(options);
    ASSERT_EQ(missing.outcome.ending(), Ending::launchFailed) << missing.outcome.describe();
    EXPECT_EQ(missing.outcome.launchError, std::optional<std::uint32_t>(ENOENT));
    options.commandLine = "true";
    const support::Result ran = support::run(options);
    ASSERT_EQ(ran.outcome.ending(), Ending::outputEnded) << ran.outcome.describe();
    EXPECT_FALSE(ran.outcome.launchError.has_value());
}

// The abort sends the signal the options name: a command that ignores the
// interrupt ends on SIGTERM.
TEST(ParentStopTest, AbortSendsTheSignalAskedFor)
{
    relay::Options options = support::child({"ignore-interrupt", "pid", "sleep", "60000"});
    options.abortSignal = SIGTERM;
    relay::Run run(options);
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    run.requestAbort();
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    EXPECT_EQ(outcome.commandSignal, SIGTERM) << outcome.describe();
    for (const long pid : pidsIn(output)) {
        EXPECT_TRUE(goneWithin(pid, std::chrono::seconds(5)));
    }
}

// A relay killed outright (kill -9) cannot end its command: the library ends
// the command's group, and says so.
TEST(ParentStopTest, RelayKilledLeavesNoCommand)
{
    relay::Run run(support::child({"fork", "pid", "sleep", "60000"}));
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 2, std::chrono::seconds(20))) << output;
    ASSERT_EQ(::kill(static_cast<pid_t>(run.relayProcessId()), SIGKILL), 0);
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_EQ(outcome.ending(), Ending::relayDied) << outcome.describe();
    EXPECT_TRUE(outcome.commandGroupEnded) << outcome.describe();
    EXPECT_NE(outcome.describe().find("ended the command's process group"), std::string::npos) << outcome.describe();
    const std::vector<long> pids = pidsIn(output);
    ASSERT_EQ(pids.size(), 2u) << output;
    for (const long pid : pids) {
        EXPECT_TRUE(goneWithin(pid, std::chrono::seconds(5))) << "process " << pid << " outlived its relay";
    }
}

// A relay that does not answer the abort (stopped) is killed once its bound
// has passed, and the command's group with it; the wait does not last.
TEST(ParentStopTest, StoppedRelayIsKilledWithinTheBound)
{
    relay::Run run(support::child({"pid", "sleep", "60000"}));
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    ASSERT_EQ(::kill(static_cast<pid_t>(run.relayProcessId()), SIGSTOP), 0);
    const auto asked = Clock::now();
    run.requestAbort();
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(15));
    EXPECT_EQ(outcome.ending(), Ending::relayDied) << outcome.describe();
    EXPECT_TRUE(outcome.relayKilled) << outcome.describe();
    EXPECT_TRUE(outcome.commandGroupEnded) << outcome.describe();
    EXPECT_NE(outcome.describe().find("the library killed it"), std::string::npos) << outcome.describe();
    for (const long pid : pidsIn(output)) {
        EXPECT_TRUE(goneWithin(pid, std::chrono::seconds(5))) << "process " << pid << " outlived its relay";
    }
}

// A relay that is held in a write to a channel that the parent did not read
// for longer than the bound is waiting for the parent, not failing to
// answer: it is not killed, and the run ends as the relay reports it, however
// late the parent pumps again (past the bound, and past the bound and the
// relay's waits several times over).
class ParentLatePumpTest : public ::testing::TestWithParam<int> {};

TEST_P(ParentLatePumpTest, RelayWaitingOnAFullChannelIsNotKilled)
{
    const std::filesystem::path mark = support::scratchFile("cleaned-up");
    relay::Options options = support::child({"clean-up", "300000", mark.string(), "pid", "sleep", "60000"});
    options.passOnDuringAbort = true;
    relay::Run run(options);
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    run.requestAbort();
    // The parent reads nothing for longer than the relay's bound: the
    // clean-up fills the channel, and the relay's closing byte waits on it.
    std::this_thread::sleep_for(std::chrono::seconds(GetParam()));
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_FALSE(outcome.relayKilled) << outcome.describe();
    EXPECT_TRUE(outcome.zeroByte) << outcome.describe();
    EXPECT_NE(outcome.ending(), Ending::relayDied) << outcome.describe();
    for (const long pid : pidsIn(output)) {
        goneWithin(pid, std::chrono::seconds(5));
    }
    std::filesystem::remove(mark);
}

INSTANTIATE_TEST_SUITE_P(Pauses, ParentLatePumpTest, ::testing::Values(4, 15),
                         [](const auto& test) { return std::to_string(test.param) + "Seconds"; });

// The same for a dropped run: the destructor returns within the bound and
// leaves nothing.
TEST(ParentStopTest, DroppedRunWithAStoppedRelayLeavesNothing)
{
    std::vector<long> pids;
    long relayId = 0;
    const auto start = [&] {
        relay::Run run(support::child({"pid", "sleep", "60000"}));
        std::string output;
        EXPECT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
        pids = pidsIn(output);
        relayId = run.relayProcessId();
        ::kill(static_cast<pid_t>(relayId), SIGSTOP);
        return Clock::now();
    };
    const auto dropped = start(); // the run's destructor has run on return
    EXPECT_LT(Clock::now() - dropped, std::chrono::seconds(15));
    EXPECT_FALSE(support::processExists(relayId));
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(goneWithin(pids[0], std::chrono::seconds(5)));
}

// requestAbort from another thread reaches a wait that waits for nothing
// but the relay: the bound for a relay that does not answer still holds.
TEST(ParentStopTest, AbortFromAnotherThreadWakesAWaitOnAStoppedRelay)
{
    relay::Run run(support::child({"pid", "sleep", "60000"}));
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    ASSERT_EQ(::kill(static_cast<pid_t>(run.relayProcessId()), SIGSTOP), 0);
    std::thread stop([&run] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the wait below is under way by then, or soon
        run.requestAbort();
    });
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    stop.join();
    EXPECT_TRUE(outcome.relayKilled) << outcome.describe();
    for (const long pid : pidsIn(output)) {
        EXPECT_TRUE(goneWithin(pid, std::chrono::seconds(5)));
    }
}

// kill() from another thread while wait() runs (a GUI's Force Stop) ends a
// command that ignores the interrupt, and the wait returns.
TEST(ParentStopTest, KillFromAnotherThreadWhileWaiting)
{
    relay::Run run(support::child({"ignore-interrupt", "pid", "sleep", "60000"}));
    std::mutex lock;
    std::condition_variable changed;
    std::string output;
    std::thread force([&] {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::seconds(20), [&] { return output.find('\n') != std::string::npos; });
        hold.unlock();
        run.requestAbort();
        run.kill();
    });
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) {
        const std::lock_guard<std::mutex> hold(lock);
        output.append(bytes);
        changed.notify_all();
    });
    force.join();
    EXPECT_EQ(outcome.commandSignal, SIGKILL) << outcome.describe();
    for (const long pid : pidsIn(output)) {
        EXPECT_TRUE(goneWithin(pid, std::chrono::seconds(5)));
    }
}

// kill(signal) sends the signal asked for to the command's group: a command
// that cleans up on SIGTERM does, and its last words are passed on.
TEST(ParentStopTest, KillSendsTheSignalAskedFor)
{
    const std::string mark = (std::filesystem::temp_directory_path() /
                              ("relay-kill-term-" + std::to_string(::getpid())))
                                 .string();
    std::filesystem::remove(mark);
    relay::Run run(support::child({"clean-up", "3", mark, "pid", "sleep", "60000"}));
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    run.kill(SIGTERM);
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_EQ(outcome.commandExitCode, 0u) << outcome.describe();
    EXPECT_NE(output.find("ccc"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the command's TERM handler did not run";
    std::filesystem::remove(mark);
    for (const long pid : pidsIn(output)) {
        EXPECT_TRUE(goneWithin(pid, std::chrono::seconds(5)));
    }
}

// The command's process id, once the relay has stored it, is the command's;
// a command that never started has none.
TEST(ParentStopTest, CommandProcessIdIsTheCommands)
{
    relay::Run run(support::child({"pid", "sleep", "60000"}));
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    const std::vector<long> pids = pidsIn(output);
    ASSERT_EQ(pids.size(), 1u) << output;
    EXPECT_EQ(run.commandProcessId(), std::optional<long>(pids[0]));
    EXPECT_NE(pids[0], run.relayProcessId());
    run.kill();
    run.wait([](std::string_view) {});
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = "relay-no-such-program-anywhere";
    relay::Run failed(options);
    EXPECT_EQ(failed.wait([](std::string_view) {}).ending(), Ending::launchFailed);
    EXPECT_FALSE(failed.commandProcessId().has_value());
}

// A number that is no signal is refused before anything is sent; the run goes
// on, and kill() still ends it.
TEST(ParentStopTest, KillSignalThatIsNoSignalIsAnError)
{
    relay::Run run(support::child({"pid", "sleep", "60000"}));
    std::string output;
    ASSERT_TRUE(linesWithin(run, output, 1, std::chrono::seconds(20))) << output;
    for (const int number : {0, -1, 100000}) {
        EXPECT_THROW(run.kill(number), relay::Error) << number;
    }
    run.kill();
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(outcome.commandSignal, SIGKILL) << outcome.describe();
}

// kill() reaches what is left of the command's group once the command itself
// has ended and been reaped: the pin is the group's, not just the number's.
TEST(ParentStopTest, KillReachesTheGroupLeftAfterTheCommandEnded)
{
    relay::Run run(support::child({"pid", "sleep", "300", "spawn-and-exit", "0", "pid", "close-outputs", "sleep", "60000"}));
    std::string output;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    const std::vector<long> pids = pidsIn(output);
    ASSERT_EQ(pids.size(), 2u) << output;
    EXPECT_EQ(outcome.commandExitCode, 0u) << outcome.describe();
    ASSERT_TRUE(support::processExists(pids[1]));
    run.kill();
    EXPECT_TRUE(goneWithin(pids[1], std::chrono::seconds(5))) << "kill() left the command's group running";
}

// commandLeft() asks as kill() reaches the group: yes while any of it is
// there, also once the command itself has ended and been reaped; no once
// none of it is left, nor for a command that never started.
TEST(ParentStopTest, CommandLeftTellsWhetherAnyOfTheGroupIsThere)
{
    relay::Run run(support::child({"pid", "sleep", "300", "spawn-and-exit", "0", "pid", "close-outputs", "sleep", "60000"}));
    std::string output;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    const std::vector<long> pids = pidsIn(output);
    ASSERT_EQ(pids.size(), 2u) << output;
    EXPECT_EQ(outcome.commandExitCode, 0u) << outcome.describe();
    EXPECT_TRUE(run.commandLeft()) << "the group's member left after the command is not seen";
    run.kill();
    EXPECT_TRUE(goneWithin(pids[1], std::chrono::seconds(5)));
    // The member is an orphan: until the system has collected it, it counts.
    EXPECT_TRUE(support::within(std::chrono::seconds(5), [&] { return !run.commandLeft(); }))
        << "the ended group still answers";

    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = "/nonexistent/relay-test-program";
    relay::Run never(options);
    EXPECT_EQ(never.wait([](std::string_view) {}).ending(), Ending::launchFailed);
    EXPECT_FALSE(never.commandLeft());
}

// kill() after the command has ended signals no group: a number that the
// record names after the end may be someone else's by then. Here the record
// (written by a stand-in relay, the state before the id, as a relay that had
// already reaped its command would leave it) names a group of the test's.
TEST(ParentStopTest, KillAfterTheCommandEndedSignalsNoGroup)
{
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        setpgid(0, 0);
        pause();
        _exit(0);
    }
    setpgid(other, other);
    relay::Options options = fakeRelay("fake-ended", std::to_string(other));
    {
        relay::Run run(options);
        const relay::Outcome outcome = run.wait([](std::string_view) {});
        EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
        run.kill();
    }
    int status = 0;
    const bool alive = waitpid(other, &status, WNOHANG) == 0;
    EXPECT_TRUE(alive) << "kill() signalled a group that the run could not show to be its command's";
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
}

// A run destroyed in a fork's child does nothing to the run: the parent's
// run gets its whole output and its code; calls there are errors.
TEST(ParentStopTest, ForkedChildDroppingTheRunLeavesItWhole)
{
    auto run = std::make_unique<relay::Run>(support::child({"out", "610a", "sleep", "500", "text", "b", "exit", "0"}));
    std::string output;
    ASSERT_TRUE(linesWithin(*run, output, 1, std::chrono::seconds(20))) << output;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        try {
            run->pump([](std::string_view) {}, std::chrono::milliseconds(0));
            code = 3; // no error
        } catch (const relay::Error&) {
        }
        try {
            run->requestAbort();
            code = 4;
        } catch (const relay::Error&) {
        }
        run.reset();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a call in the fork's child was no error: " << status;
    const relay::Outcome outcome = run->wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(output, "a\nb");
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_EQ(outcome.commandExitCode, 0u) << outcome.describe();
}

// A process id that no process has: a child of ours, ended and collected.
pid_t deadProcessId()
{
    const pid_t dead = fork();
    if (dead == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(dead, &status, 0);
    return dead;
}

// A block's bytes as the library lays one out: the status, the marker, no
// abort request, the command text and its line feed, the padding and the
// record.
std::string blockAsTheLibraryMakesIt(const std::string& commandLine)
{
    std::string bytes = std::string("\xFF\0\0", 3) + commandLine + "\n";
    return bytes + record_bytes::after(bytes.size(), commandLine + "\n",
                                       RELAY_FLAG_UTF8_COMMAND | RELAY_FLAG_REMOVE_NAME);
}

// Makes `name` in /dev/shm holding `bytes`, last changed an hour ago where
// `aged`.
void makeObject(const std::string& name, const std::string& bytes, bool aged)
{
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (aged) {
        const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
        EXPECT_EQ(futimens(fd, times), 0);
    }
    close(fd);
}

bool inSharedMemory(const std::string& name)
{
    struct stat status{};
    return lstat(("/dev/shm" + name).c_str(), &status) == 0;
}

// A block name left by a process that died before its relay attached is
// removed by the next run's start; a live creator's, another user's and a
// fresh one are left.
TEST(ParentStopTest, LeftoverBlockOfADeadCreatorIsRemoved)
{
    const pid_t dead = deadProcessId();
    const std::string block = blockAsTheLibraryMakesIt("sh -c \"echo left over\"");
    const std::string deadName = "/relay-" + std::to_string(dead) + "-0-1";
    const std::string freshName = "/relay-" + std::to_string(dead) + "-0-2";
    const std::string liveName = "/relay-" + std::to_string(getppid()) + "-0-3";
    const std::string othersName = "/relay-" + std::to_string(dead) + "-0-4";
    makeObject(deadName, block, true);
    makeObject(freshName, block, false);
    makeObject(liveName, block, true);
    makeObject(othersName, block, true);
    // Another user's (where this test may give it away: as root).
    const bool given = chown(("/dev/shm" + othersName).c_str(), 65534, 65534) == 0;
    support::run(support::child({"exit", "0"}));
    EXPECT_FALSE(inSharedMemory(deadName)) << "a dead creator's leftover was not removed";
    EXPECT_TRUE(inSharedMemory(freshName)) << "a name just made was removed";
    EXPECT_TRUE(inSharedMemory(liveName)) << "a live creator's name was removed";
    if (given) {
        EXPECT_TRUE(inSharedMemory(othersName)) << "another user's name was removed";
    }
    shm_unlink(othersName.c_str());
    shm_unlink(deadName.c_str());
    shm_unlink(freshName.c_str());
    shm_unlink(liveName.c_str());
}

struct Planted {
    const char* name;
    // What is planted under a name of the library's form: an object's bytes,
    // or (empty, with `fifo`) a fifo.
    std::string bytes;
    bool fifo = false;
};

void PrintTo(const Planted& c, std::ostream* out)
{
    *out << c.name;
}

class PlantedObjectTest : public ::testing::TestWithParam<Planted> {};

// What another program of this user keeps under a name of the library's form,
// old enough and with its creator gone, is no block of the library's: the
// next run's start leaves it, bytes and all.
TEST_P(PlantedObjectTest, IsLeftByTheSweep)
{
    const Planted& planted = GetParam();
    const std::string name = "/relay-" + std::to_string(deadProcessId()) + "-7-7";
    const std::string path = "/dev/shm" + name;
    pid_t writer = -1;
    if (planted.fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        // A writer of the fifo's own, waiting in its open for a reader: the
        // sweep must not be that reader.
        writer = fork();
        ASSERT_GE(writer, 0) << std::strerror(errno);
        if (writer == 0) {
            _exit(open(path.c_str(), O_WRONLY) >= 0 ? 0 : 1);
        }
        // It does nothing but that open: asleep, it waits in it.
        const std::string stat = "/proc/" + std::to_string(writer) + "/stat";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char state = '?';
        while (state != 'S' && std::chrono::steady_clock::now() < until) {
            std::ifstream in(stat);
            std::string line;
            std::getline(in, line);
            const std::size_t end = line.rfind(") ");
            state = end == std::string::npos ? '?' : line[end + 2];
        }
        EXPECT_EQ(state, 'S') << "the writer was not seen waiting in its open";
    } else {
        makeObject(name, planted.bytes, true);
    }
    const support::Result result = support::run(support::child({"text", "ran"}));
    EXPECT_EQ(result.output, "ran") << result.outcome.describe();
    if (writer > 0) {
        int status = 0;
        EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the sweep opened the fifo and let its writer through";
        // Let it through now, and reap it.
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(waitpid(writer, &status, 0), writer);
        if (reader >= 0) {
            close(reader);
        }
    }
    ASSERT_TRUE(inSharedMemory(name)) << "the sweep removed it";
    if (!planted.fifo) {
        std::string kept(planted.bytes.size() + 1, '\0');
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        EXPECT_EQ(read(fd, kept.data(), kept.size()), static_cast<ssize_t>(planted.bytes.size()));
        close(fd);
        kept.pop_back();
        EXPECT_EQ(kept, planted.bytes);
    }
    unlink(path.c_str());
}

const std::string realBlock = blockAsTheLibraryMakesIt("make -j8");

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedObjectTest,
    ::testing::Values(Planted{"OtherData", "another program's data\n"}, Planted{"Empty", ""},
                      Planted{"ByteAfterTheRecord", realBlock + "!"},
                      Planted{"RecordCutShort", realBlock.substr(0, realBlock.size() - 1)},
                      Planted{"TagNotWhereItBelongs", std::string(realBlock).replace(realBlock.size() - 48, 1, "?")},
                      Planted{"ZeroByteInTheText", std::string(realBlock).replace(4, 1, 1, '\0')},
                      Planted{"Fifo", "", true}),
    [](const auto& test) { return std::string(test.param.name); });
#endif

} // namespace
