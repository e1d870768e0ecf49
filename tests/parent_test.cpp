// The parent library as a host program meets it: it never hangs, never
// reports lost output as success, leaves nothing running, and takes the
// options a parent needs.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using relay::Ending;
using Clock = std::chrono::steady_clock;

std::string readyPid(relay::Run& run, std::string& output)
{
    const bool ready = support::within(std::chrono::seconds(20), [&] {
        run.pump([&](std::string_view bytes) { output.append(bytes); }, std::chrono::milliseconds(20));
        return output.find('\n') != std::string::npos;
    });
    return ready ? output.substr(4, output.find('\n') - 4) : "";
}

// Writing more than the pipes hold from a single thread, then waiting: the
// input is queued and fed to the child as it reads, so nothing deadlocks.
TEST(ParentTest, LargeInputFromOneThreadDoesNotBlock)
{
    const std::size_t size = support::underWine() ? 64u << 10 : 1u << 20;
    std::string input(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        input[i] = static_cast<char>('a' + i % 23);
    }
    relay::Options options = support::child({"echo"});
    options.input = relay::Input::pipe;
    relay::Run run(options);
    const auto start = Clock::now();
    run.writeInput(input);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "writeInput blocked on a full pipe";
    if (size > (256u << 10)) { // more than the pipes hold, here and in the child
        EXPECT_GT(run.pendingInput(), 0u);
    }
    run.closeInput();
    std::string output;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_EQ(run.pendingInput(), 0u);
    EXPECT_TRUE(output == input) << "got " << output.size() << " of " << size << " bytes, or changed";
}

// A child that stops reading: the queue is dropped, and the next write says so.
TEST(ParentTest, InputToAChildThatStoppedReadingIsReported)
{
    relay::Options options = support::child({"close-stdin", "sleep", "300", "text", "done"});
    options.input = relay::Input::pipe;
    relay::Run run(options);
    std::string output;
    run.writeInput(std::string(256u << 10, 'i'));
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_EQ(output, "done");
    EXPECT_THROW(run.writeInput("more"), relay::Error);
}

// Runs started at once from several threads hold none of each other's pipe
// ends: each child sees the end of its input when its own run closes it,
// whatever the other runs do.
TEST(ParentTest, ConcurrentRunsDoNotHoldEachOthersInput)
{
    constexpr int count = 4;
    std::vector<std::unique_ptr<relay::Run>> runs(count);
    std::vector<std::thread> starters;
    for (int i = 0; i < count; ++i) {
        starters.emplace_back([&runs, i] {
            relay::Options options = support::child({"read-stdin"});
            options.input = relay::Input::pipe;
            runs[static_cast<std::size_t>(i)] = std::make_unique<relay::Run>(options);
        });
    }
    for (std::thread& starter : starters) {
        starter.join();
    }
    for (int i = 0; i < count; ++i) {
        relay::Run& run = *runs[static_cast<std::size_t>(i)];
        run.writeInput("abc");
        run.closeInput();
        std::string output;
        std::optional<relay::Outcome> outcome;
        const bool ended = support::within(std::chrono::seconds(10), [&] {
            outcome = run.pump([&](std::string_view bytes) { output.append(bytes); }, std::chrono::milliseconds(20));
            return outcome.has_value();
        });
        ASSERT_TRUE(ended) << "run " << i << " never saw the end of its input: another run holds its pipe";
        EXPECT_EQ(outcome->ending(), Ending::outputEnded) << outcome->describe();
        EXPECT_EQ(output, "read 3\n");
    }
}

// A dropped run is aborted: the command does not go on running behind it,
// and one that outlives the abort's wait (it ignores the interrupt) is ended,
// since no one is left to take the second stop for it.
class DroppedRunTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DroppedRunTest, LeavesNoCommandRunning)
{
    long child = -1;
    const auto start = Clock::now();
    {
        relay::Run run(support::child(GetParam()));
        std::string output;
        const std::string pid = readyPid(run, output);
        ASSERT_FALSE(pid.empty()) << output;
        child = std::stol(pid);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    const bool gone = support::within(std::chrono::seconds(2), [&] { return !support::processExists(child); });
    if (!gone) {
        support::killProcess(child);
    }
    EXPECT_TRUE(gone) << "the dropped run's command is still running";
}

INSTANTIATE_TEST_SUITE_P(Commands, DroppedRunTest,
                         ::testing::Values(std::vector<std::string>{"pid", "sleep", "60000"},
                                           std::vector<std::string>{"ignore-interrupt", "pid", "sleep", "60000"}),
                         [](const auto& test) { return test.param[0] == "pid" ? "Obeying" : "IgnoringTheInterrupt"; });

// The working directory and the environment reach the command.
TEST(ParentTest, WorkingDirectoryAndEnvironmentReachTheCommand)
{
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("relay-test-cwd-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directory(directory);
    relay::Options options = support::child({"cwd", "env", "RELAY_TEST_VALUE", "env", "RELAY_TEST_UNSET"});
    options.workingDirectory = directory;
    options.environment = std::vector<std::string>{"RELAY_TEST_VALUE=two words=and more"};
#ifdef _WIN32
    options.environment->push_back("SystemRoot=C:\\windows"); // what a Windows program needs to start
#endif
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    const std::string cwd = result.output.substr(0, result.output.find('\n'));
    std::filesystem::remove(directory);
    EXPECT_EQ(std::filesystem::path(cwd).filename(), directory.filename()) << cwd;
    EXPECT_EQ(result.output.substr(result.output.find('\n') + 1), "two words=and more\n(unset)\n");
}

// A working directory that is not there is an error that names it, and
// nothing is started.
TEST(ParentTest, MissingWorkingDirectoryIsAnError)
{
    relay::Options options = support::child({"text", "never"});
    options.workingDirectory = std::filesystem::temp_directory_path() / "relay-test-no-such-directory";
    try {
        relay::Run run(options);
        FAIL() << "the run started";
    } catch (const relay::Error& error) {
        EXPECT_NE(std::string(error.what()).find("relay-test-no-such-directory"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("does not exist"), std::string::npos) << error.what();
    }
}

// An empty working directory is named as such, not as one that does not exist.
TEST(ParentTest, EmptyWorkingDirectoryIsAnError)
{
    relay::Options options = support::child({"text", "never"});
    options.workingDirectory = std::filesystem::path();
    EXPECT_THROW(
        {
            try {
                relay::Run run(options);
            } catch (const relay::Error& error) {
                EXPECT_NE(std::string(error.what()).find("is empty"), std::string::npos) << error.what();
                throw;
            }
        },
        relay::Error);
}

// An empty Options::relay runs the relay that came with the library.
TEST(ParentTest, EmptyRelayRunsThePackagesRelay)
{
    relay::Options options = support::child({"text", "found"});
    options.relay.clear();
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "found");
}

struct LaunchProblem {
    const char* name;
    std::string commandLine;
    std::string says;
};

void PrintTo(const LaunchProblem& c, std::ostream* out)
{
    *out << c.name;
}

class LaunchProblemTest : public ::testing::TestWithParam<LaunchProblem> {};

// A launch failure names the program and, where this side can tell, why.
TEST_P(LaunchProblemTest, NamesTheProgramAndWhy)
{
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = GetParam().commandLine;
    const support::Result result = support::run(options);
    ASSERT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    EXPECT_NE(result.outcome.describe().find(GetParam().says), std::string::npos) << result.outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchProblemTest,
    ::testing::Values(LaunchProblem{"NotOnPath", "relay-test-no-such-program --flag", "relay-test-no-such-program: not found on PATH"},
                      LaunchProblem{"NoSuchFile", "/nonexistent/relay-test-child", "/nonexistent/relay-test-child: no such file"},
                      LaunchProblem{"EmptyCommandLine", "", "names no program"}),
    [](const auto& test) { return std::string(test.param.name); });

#ifndef _WIN32
TEST(ParentTest, NotExecutableIsNamed)
{
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = RELAY_SOURCE_DIR "/README.md";
    const support::Result result = support::run(options);
    ASSERT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    EXPECT_NE(result.outcome.describe().find("README.md: not executable"), std::string::npos) << result.outcome.describe();
}

// A script whose "#!" interpreter is not there is named with it, as bash
// names it, not as a program that exists yet could not be started.
TEST(ParentTest, MissingInterpreterIsNamed)
{
    const std::filesystem::path script = support::scratchFile("script.sh");
    {
        std::ofstream out(script);
        out << "#! /nonexistent/relay-test-shell -e\necho hi\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = script.string();
    const support::Result result = support::run(options);
    std::filesystem::remove(script);
    ASSERT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    EXPECT_NE(result.outcome.launchProblem.find(script.string() +
                                                ": /nonexistent/relay-test-shell: bad interpreter: no such file"),
              std::string::npos)
        << result.outcome.launchProblem;
}

// Restores a signal's action at the end of a test.
class SignalAction {
public:
    SignalAction(int number, void (*handler)(int)) : number_(number)
    {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(number_, &action, &previous_);
    }
    ~SignalAction() { sigaction(number_, &previous_, nullptr); }
    SignalAction(const SignalAction&) = delete;
    SignalAction& operator=(const SignalAction&) = delete;

private:
    int number_;
    struct sigaction previous_ {};
};

extern "C" void reapEveryChild(int)
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

class HostReapingTest : public ::testing::TestWithParam<bool> {};

// A host that ignores SIGCHLD, or reaps every child in its handler, gets the
// true ending of each run, ordinary or aborted, and no error.
TEST_P(HostReapingTest, GetsTheTrueEnding)
{
    const SignalAction host(SIGCHLD, GetParam() ? reapEveryChild : SIG_IGN);
    const support::Result ordinary = support::run(support::child({"text", "ok", "sleep", "100"}));
    EXPECT_EQ(ordinary.outcome.ending(), Ending::outputEnded) << ordinary.outcome.describe();
    EXPECT_EQ(ordinary.output, "ok");

    relay::Run run(support::child({"pid", "sleep", "60000"}));
    std::string output;
    ASSERT_FALSE(readyPid(run, output).empty());
    run.requestAbort();
    const relay::Outcome aborted = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(aborted.ending(), Ending::aborted) << aborted.describe();
    if (!GetParam()) {
        EXPECT_FALSE(aborted.exitCode.has_value());
        EXPECT_NE(aborted.describe().find("relay exit code unknown"), std::string::npos) << aborted.describe();
    }
}

// A host that ignores SIGCHLD and stops reading the output: the relay's exit
// code is unknown and the closing zero byte unread by the host's choice, and
// the ending is still the block's.
TEST(ParentTest, ClosedOutputWithSigchldIgnoredEndsAsTheBlockSays)
{
    const SignalAction host(SIGCHLD, SIG_IGN);
    relay::Run run(support::child({"text", "dropped", "sleep", "100"}));
    run.closeOutput();
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_TRUE(outcome.outputClosed);
    EXPECT_FALSE(outcome.exitCode.has_value());
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostReapingTest, ::testing::Values(false, true),
                         [](const auto& test) { return std::string(test.param ? "ReapsInAHandler" : "IgnoresSigchld"); });
#endif

#ifdef _WIN32
// The library's named pipes (the output channel, the child's input, the
// relay's standard error) let this user alone in: their owner is the user,
// and their DACL holds one entry, which allows the user. The default one lets
// everyone open a pipe for reading, and take its one instance before the
// library's own CreateFileA.
TEST(ParentTest, PipesAreForTheirOwnerOnly)
{
    relay::Options options = support::child({"text", "never"});
    options.relay = support::childPath();
    options.input = relay::Input::pipe;
    options.arguments = [](const std::string&, const std::string& channel) {
        return std::vector<std::string>{"pipe-security", channel};
    };
    const support::Result result = support::run(options);
    const std::string ours = "owner the user, entries 1, allows the user\n";
    EXPECT_EQ(result.outcome.relayError, "given: " + ours + "input: " + ours + "error: " + ours)
        << result.outcome.describe();
}
#endif

#ifndef _WIN32
// The parent's own standard input, inherited, reaches the command also where
// the parent marked it close-on-exec (Node marks its own so): it was the null
// device then.
TEST(ParentTest, InheritedInputReachesTheCommandThoughMarkedCloseOnExec)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(write(pipeEnds[1], "hello", 5), 5);
    close(pipeEnds[1]);
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(pipeEnds[0], STDIN_FILENO), STDIN_FILENO);
    close(pipeEnds[0]);
    ASSERT_EQ(fcntl(STDIN_FILENO, F_SETFD, FD_CLOEXEC), 0);
    relay::Options options = support::child({"read-stdin"});
    options.input = relay::Input::inherit;
    const support::Result result = support::run(options);
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "read 5\n");
}
#endif

} // namespace
