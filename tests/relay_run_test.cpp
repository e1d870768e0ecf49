// relay-run as a user meets it: its output and its exit codes.
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Ran {
    std::string output;
    int exitCode;
};

std::string shellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs a shell command; what it writes to its standard output, and its exit
// status (-1 when a signal ended it).
Ran capture(const std::string& command)
{
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen failed";
        return {"", -1};
    }
    Ran ran{"", -1};
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        ran.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Runs relay-run with these arguments; "CHILD" in one stands for the test child.
Ran runRelayRun(const std::vector<std::string>& arguments)
{
    std::string command = shellQuote(support::relayRunPath()) + " --relay " + shellQuote(support::relayPath());
    for (std::string argument : arguments) {
        if (const std::size_t at = argument.find("CHILD"); at != std::string::npos) {
            argument.replace(at, 5, support::childPath());
        }
        command += " " + shellQuote(argument);
    }
    return capture(command + " 2>/dev/null </dev/null");
}

struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string output;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

class RelayRunExitTest : public ::testing::TestWithParam<ExitCase> {};

// Each outcome has its exit code, and the command's bytes reach standard
// output unchanged.
TEST_P(RelayRunExitTest, TellsTheOutcomeByItsExitCode)
{
    const Ran ran = runRelayRun(GetParam().arguments);
    EXPECT_EQ(ran.exitCode, GetParam().exitCode);
    EXPECT_EQ(ran.output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayRunExitTest,
    ::testing::Values(
        ExitCase{"OutputEnded", {"--", "CHILD", "text", "hi ", "err", "00", "text", "there"}, 0, std::string("hi \0there", 9)},
        ExitCase{"WordsArriveIntact", {"CHILD", "args", "a b", "", "q\"uote\\"}, 0, "[a b]\n[]\n[q\"uote\\]\n"},
        ExitCase{"CommandLineAsItStands", {"--command-line", "CHILD args \"a b\" c"}, 0, "[a b]\n[c]\n"},
        ExitCase{"LaunchFailed", {"--", "relay-test-no-such-program"}, 127, ""},
        ExitCase{"Aborted", {"--abort-after", "0.3", "--", "CHILD", "text", "go", "sleep", "30000"}, 130, "go"},
        ExitCase{"RelayMissing", {"--relay", "/nonexistent/relay", "--", "CHILD"}, 125, ""},
        ExitCase{"UnknownOption", {"--bogus", "CHILD"}, 2, ""},
        ExitCase{"NoCommand", {}, 2, ""},
        ExitCase{"CommandAndCommandLine", {"--command-line", "x", "CHILD"}, 2, ""},
        ExitCase{"BadAbortTime", {"--abort-after", "soon", "CHILD"}, 2, ""},
        ExitCase{"BadGather", {"--gather", "-1", "CHILD"}, 2, ""},
        ExitCase{"NoGathering", {"--gather", "0", "--", "CHILD", "text", "a", "err", "62"}, 0, "ab"},
        ExitCase{"LineFeedInAWord", {"CHILD", "a\nb"}, 2, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// An abort that the command ignores: exit code 124, and the command is left
// running (the test ends it).
TEST(RelayRunTest, AbortTimedOut)
{
    const Ran ran = runRelayRun({"--abort-after", "0.3", "--", "CHILD", "ignore-interrupt", "pid", "sleep", "60000"});
    EXPECT_EQ(ran.exitCode, 124);
    ASSERT_EQ(ran.output.rfind("pid ", 0), 0u) << ran.output;
    const long pid = std::stol(ran.output.substr(4));
    EXPECT_TRUE(support::processExists(pid));
    support::killProcess(pid);
}

class RelayRunSignalTest : public ::testing::TestWithParam<int> {};

// An interrupt typed at the terminal, a SIGTERM, or the hangup of a closed
// terminal reach relay-run's process group, not the relay's: relay-run turns
// each into an abort, and the relay lives to report it.
TEST_P(RelayRunSignalTest, SignalBecomesAnAbort)
{
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0); // as a shell puts a job in a group of its own
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const std::string relayRun = support::relayRunPath();
    const std::string relayPath = support::relayPath();
    const std::string child = support::childPath();
    std::vector<const char*> argv = {relayRun.c_str(), "--relay", relayPath.c_str(), "--", child.c_str(),
                                     "text", "ready;", "tick", "20", "-1", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, relayRun.c_str(), &actions, &attributes, const_cast<char**>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(output[1]);

    std::string seen;
    char buffer[256];
    bool ready = false;
    while (!ready) {
        const ssize_t got = read(output[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
        ready = seen.find("ready;") != std::string::npos;
    }
    EXPECT_TRUE(ready) << "relay-run ended before its command was ready: " << seen;
    EXPECT_EQ(kill(-pid, GetParam()), 0); // what the terminal does
    while (read(output[0], buffer, sizeof buffer) > 0) {
    }
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "relay-run itself was killed by the signal";
    EXPECT_EQ(WEXITSTATUS(status), 130) << "not reported as aborted";
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayRunSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

// Runs a line of bash; its standard output and error together, and the
// line's exit status (the line reports what it wants through its own echo).
Ran runShell(const std::string& line)
{
    std::string command = line;
    for (const auto& [name, path] : {std::pair<std::string, std::string>{"RELAY_RUN", support::relayRunPath() + " --relay " + shellQuote(support::relayPath())},
                                     std::pair<std::string, std::string>{"CHILD", support::childPath()}}) {
        for (std::size_t at = command.find(name); at != std::string::npos; at = command.find(name, at + path.size())) {
            command.replace(at, name.size(), path);
        }
    }
    return capture("bash -c " + shellQuote(command) + " 2>&1 </dev/null");
}

struct OutputFailure {
    const char* name;
    const char* redirection;
    const char* message;
};

void PrintTo(const OutputFailure& c, std::ostream* out)
{
    *out << c.name;
}

class RelayRunOutputFailureTest : public ::testing::TestWithParam<OutputFailure> {};

// Standard output that cannot be written is reported in one line and ends
// with a failure exit code, never as success.
TEST_P(RelayRunOutputFailureTest, IsReportedAsAFailure)
{
    const Ran ran = runShell("RELAY_RUN -- CHILD text hi " + std::string(GetParam().redirection));
    EXPECT_EQ(ran.exitCode, 125) << ran.output;
    EXPECT_NE(ran.output.find(std::string("relay-run: writing to standard output: ") + GetParam().message),
              std::string::npos)
        << ran.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayRunOutputFailureTest,
                         ::testing::Values(OutputFailure{"FullDisk", ">/dev/full", "No space left on device"},
                                           OutputFailure{"ClosedOutput", ">&-", "Bad file descriptor"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A reader that goes away ends the run as a pipeline would: the command is
// aborted and relay-run exits with 128 + SIGPIPE.
TEST(RelayRunTest, ReaderGoingAwayAbortsTheCommand)
{
    const auto start = std::chrono::steady_clock::now();
    const Ran ran = runShell("RELAY_RUN -- CHILD tick 1 -1 | head -c 4 >/dev/null; echo \"exit ${PIPESTATUS[0]}\"");
    EXPECT_EQ(ran.output.substr(ran.output.find("exit ")), "exit 141\n") << ran.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A command that opens the terminal itself fails at once instead of being
// stopped for good in a background process group.
TEST(RelayRunTest, CommandOpeningTheTerminalFailsAtOnce)
{
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "script (util-linux) is not installed";
    }
    const auto start = std::chrono::steady_clock::now();
    const Ran ran = runShell("timeout 20 script -qefc " +
                             shellQuote("RELAY_RUN -- sh -c 'read x </dev/tty; echo after'; echo \"exit $?\"") +
                             " /dev/null");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << ran.output;
    EXPECT_NE(ran.output.find("after"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("exit 0"), std::string::npos) << ran.output;
}

// relay-run's own message starts on a line of its own after output that
// ended mid-line.
TEST(RelayRunTest, MessageStartsOnALineOfItsOwn)
{
    const Ran ran = runShell("RELAY_RUN --abort-after 0.3 -- CHILD text partial sleep 30000");
    EXPECT_EQ(ran.exitCode, 130);
    EXPECT_EQ(ran.output.rfind("partial\nrelay-run: ", 0), 0u) << ran.output;
}

TEST(RelayRunTest, AnswersHelpAndVersion)
{
    const Ran help = runRelayRun({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("Exit status:"), std::string::npos);
    const Ran version = runRelayRun({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output.rfind("relay-run ", 0), 0u);
}

} // namespace
