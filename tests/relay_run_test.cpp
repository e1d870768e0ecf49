// relay-run as a user meets it: its output and its exit codes.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fstream>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
        ExitCase{"CommandsExitCode3", {"--", "CHILD", "text", "a", "exit", "3"}, 3, "a"},
        ExitCase{"CommandsExitCode255", {"--", "CHILD", "exit", "255"}, 255, ""},
        ExitCase{"GrandchildHoldingTheOutput", {"--", "CHILD", "spawn-and-exit", "4", "sleep", "300", "text", "late"}, 4, "late"},
        ExitCase{"WordsArriveIntact", {"CHILD", "args", "a b", "", "q\"uote\\"}, 0, "[a b]\n[]\n[q\"uote\\]\n"},
        ExitCase{"CommandLineAsItStands", {"--command-line", "CHILD args \"a b\" c"}, 0, "[a b]\n[c]\n"},
        ExitCase{"LaunchFailed", {"--", "relay-test-no-such-program"}, 127, ""},
        ExitCase{"Aborted", {"--abort-after", "0.3", "--", "CHILD", "text", "go", "sleep", "30000"}, 124, "go"},
        ExitCase{"RelayMissing", {"--relay", "/nonexistent/relay", "--", "CHILD"}, 125, ""},
        ExitCase{"EmptyRelay", {"--relay", "", "--", "CHILD", "text", "never"}, 2, ""},
        ExitCase{"UnknownOption", {"--bogus", "CHILD"}, 2, ""},
        ExitCase{"NoCommand", {}, 2, ""},
        ExitCase{"CommandAndCommandLine", {"--command-line", "x", "CHILD"}, 2, ""},
        ExitCase{"BadAbortTime", {"--abort-after", "soon", "CHILD"}, 2, ""},
        ExitCase{"ZeroAbortTimeIsNone", {"--abort-after", "0", "--", "CHILD", "sleep", "300", "text", "late", "exit", "5"}, 5, "late"},
        ExitCase{"HexAbortTime", {"--abort-after", "0x10", "CHILD"}, 2, ""},
        ExitCase{"EndlessAbortTime", {"--abort-after", "inf", "CHILD"}, 2, ""},
        ExitCase{"BadGather", {"--gather", "-1", "CHILD"}, 2, ""},
        ExitCase{"NoGathering", {"--gather", "0", "--", "CHILD", "text", "a", "err", "62"}, 0, "ab"},
        ExitCase{"LineFeedInAWord", {"CHILD", "a\nb"}, 2, ""},
        ExitCase{"LineFeedInTheCommandLine", {"--command-line", "CHILD text a\nCHILD text b"}, 2, ""},
        ExitCase{"ProgramIsADirectory", {"--", "/tmp"}, 126, ""},
        ExitCase{"ProgramIsNotExecutable", {"--", "/etc/passwd"}, 126, ""},
        ExitCase{"ProgramNotFoundByPath", {"--", "/nonexistent/relay-test-program"}, 127, ""},
        ExitCase{"CommandLineNamesADirectory", {"--command-line", "\"/tmp\" x"}, 126, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// An abort that the command ignores: exit code 124, and the command is left
// running (the test ends it).
TEST(RelayRunTest, AbortTimedOut)
{
    const Ran ran = runRelayRun({"--abort-after", "0.3", "--", "CHILD", "ignore", std::to_string(SIGTERM), "pid", "sleep", "60000"});
    EXPECT_EQ(ran.exitCode, 124);
    ASSERT_EQ(ran.output.rfind("pid ", 0), 0u) << ran.output;
    const long pid = std::stol(ran.output.substr(4));
    EXPECT_TRUE(support::processExists(pid));
    support::killProcess(pid);
}

// A process of relay-run's (or of a shell's) that the test started, with the
// read end of its standard output; ended should the test leave it running.
struct Spawned {
    pid_t pid = -1;
    int output = -1;
    bool collected = false;

    Spawned() = default;
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    ~Spawned()
    {
        // Its process group: a shell's relay-run too. A relay-run that is
        // not killed outright sees its abort through.
        if (pid > 0 && !collected) {
            kill(-pid, SIGTERM);
            if (!support::within(std::chrono::seconds(5), [&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
                kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (output >= 0) {
            close(output);
        }
    }
};

// "RELAY_RUN" in a line stands for relay-run with our relay, "CHILD" for the test child.
std::string expand(std::string line)
{
    const std::pair<std::string, std::string> names[] = {
        {"RELAY_RUN", shellQuote(support::relayRunPath()) + " --relay " + shellQuote(support::relayPath())},
        {"CHILD", shellQuote(support::childPath())}};
    for (const auto& [name, path] : names) {
        for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + path.size())) {
            line.replace(at, name.size(), path);
        }
    }
    return line;
}

// Starts `line` with sh (bash where it says so), in a process group of its
// own as a shell puts a job, its standard input empty. Its standard output
// (and error) go to `output`, or else to a pipe that the test reads.
void spawnLine(Spawned& spawned, const std::string& line, const char* shell = "/bin/sh", int output = -1)
{
    int ends[2] = {-1, -1};
    if (output < 0) {
        ASSERT_EQ(pipe(ends), 0);
        output = ends[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const std::string command = expand(line);
    const char* argv[] = {shell, "-c", command.c_str(), nullptr};
    const int error = posix_spawn(&spawned.pid, shell, &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (ends[1] >= 0) {
        close(ends[1]);
        spawned.output = ends[0];
    }
    ASSERT_EQ(error, 0) << std::strerror(error);
}

// Reads the spawned output into `seen` until `done` holds, the output ends,
// or `limit` passes; returns whether `done` held.
template <typename Done>
bool readUntil(const Spawned& spawned, std::string& seen, std::chrono::milliseconds limit, Done done)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable{spawned.output, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(spawned.output, buffer, sizeof buffer);
        if (got <= 0) {
            return done();
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

bool holds(const std::string& seen, const std::string& text)
{
    return seen.find(text) != std::string::npos;
}

// The number after `label` in `seen` ("pid 123"), or -1.
long numberAfter(const std::string& seen, const std::string& label)
{
    const std::size_t at = seen.find(label);
    return at == std::string::npos ? -1 : std::atol(seen.c_str() + at + label.size());
}

// The wait status of the spawned process once it has ended, within `limit`;
// nothing if it had not (it is then killed).
std::optional<int> waitForEnd(Spawned& spawned, std::chrono::milliseconds limit)
{
    int status = 0;
    const bool ended = support::within(limit, [&] { return waitpid(spawned.pid, &status, WNOHANG) == spawned.pid; });
    if (!ended) {
        return std::nullopt;
    }
    spawned.collected = true;
    return status;
}

// A descriptor of the test's, closed at the end of the scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A directory of the test's own, removed with what is in it.
struct TemporaryDirectory {
    std::string path;
    TemporaryDirectory()
    {
        char pattern[] = "/tmp/relay-run-test-XXXXXX";
        path = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

struct TimeoutCase {
    const char* name;
    std::vector<std::string> relayRun;
    // timeout's words for the same run, where it has one; "CHILD" is the
    // test child, "SCRIPT" a script whose "#!" interpreter is not there.
    std::vector<std::string> timeout;
    int exitCode;
};

void PrintTo(const TimeoutCase& c, std::ostream* out)
{
    *out << c.name;
}

class RelayRunAsTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// relay-run's deadline, its stop and its exit codes are timeout's: each run
// gives the code that timeout gives for it (beside it, where it has one).
TEST_P(RelayRunAsTimeoutTest, GivesTimeoutsExitCode)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string script = directory.path + "/script.sh";
    {
        std::ofstream out(script);
        out << "#!/nonexistent/relay-test-shell\necho ran\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto line = [&](std::string command, const std::vector<std::string>& words) {
        for (std::string word : words) {
            word = word == "SCRIPT" ? script : word;
            if (const std::size_t at = word.find("CHILD"); at != std::string::npos) {
                word.replace(at, 5, support::childPath());
            }
            command += " " + shellQuote(word);
        }
        return command + " 2>/dev/null </dev/null";
    };
    const Ran ran = capture(line(shellQuote(support::relayRunPath()) + " --relay " + shellQuote(support::relayPath()),
                                 GetParam().relayRun));
    EXPECT_EQ(ran.exitCode, GetParam().exitCode) << "relay-run";
    if (GetParam().timeout.empty()) {
        return;
    }
    if (access("/usr/bin/timeout", X_OK) != 0) {
        GTEST_SKIP() << "timeout (coreutils) is not installed: relay-run's code is not held beside its";
    }
    EXPECT_EQ(capture(line("/usr/bin/timeout", GetParam().timeout)).exitCode, GetParam().exitCode) << "timeout";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayRunAsTimeoutTest,
    ::testing::Values(
        TimeoutCase{"Deadline", {"--abort-after", "0.3", "--", "CHILD", "sleep", "30000"}, {"0.3", "CHILD", "sleep", "30000"}, 124},
        TimeoutCase{"DeadlineWithAUnit", {"--abort-after=0.005m", "--", "CHILD", "sleep", "30000"}, {"0.005m", "CHILD", "sleep", "30000"}, 124},
        TimeoutCase{"DeadlineWithAnExponent", {"--abort-after", "3e-1s", "--", "CHILD", "sleep", "30000"}, {"3e-1s", "CHILD", "sleep", "30000"}, 124},
        TimeoutCase{"EndsBeforeTheDeadline", {"--abort-after", "1h", "--", "CHILD", "exit", "3"}, {"1h", "CHILD", "exit", "3"}, 3},
        TimeoutCase{"ZeroIsNoDeadline", {"--abort-after", "0", "--", "CHILD", "sleep", "300", "exit", "5"}, {"0", "CHILD", "sleep", "300", "exit", "5"}, 5},
        TimeoutCase{"HugeIsNoDeadline", {"--abort-after", "1e10", "--", "CHILD", "exit", "5"}, {"1e10", "CHILD", "exit", "5"}, 5},
        TimeoutCase{"SignalByName", {"-s", "sighup", "--abort-after", "0.3", "--", "CHILD", "ignore", "15", "sleep", "30000"}, {"-s", "sighup", "0.3", "CHILD", "ignore", "15", "sleep", "30000"}, 124},
        TimeoutCase{"KillAsTheStop", {"-sKILL", "--abort-after", "0.3", "--", "CHILD", "sleep", "30000"}, {"-sKILL", "0.3", "CHILD", "sleep", "30000"}, 137},
        TimeoutCase{"KillAfterAnIgnoredStop", {"-k", "0.5", "--abort-after", "0.3", "--", "CHILD", "ignore", "15", "sleep", "30000"}, {"-k", "0.5", "0.3", "CHILD", "ignore", "15", "sleep", "30000"}, 137},
        TimeoutCase{"KillAfterTheRelaysWait", {"-k", "2.5", "--abort-after", "0.3", "--", "CHILD", "ignore", "15", "sleep", "30000"}, {"-k", "2.5", "0.3", "CHILD", "ignore", "15", "sleep", "30000"}, 137},
        // Ends 0.3 s after the relay's wait, and some 3 s before the kill:
        // the system collects an orphan late on some hosts, and until then
        // it counts as left.
        TimeoutCase{"KillAfterACommandThatEndsLate", {"-k", "6", "--abort-after", "0.3", "--", "CHILD", "ignore", "15", "sleep", "2600"}, {"-k", "6", "0.3", "CHILD", "ignore", "15", "sleep", "2600"}, 124},
        TimeoutCase{"KillAfterANeededStopIsNone", {"-k", "0.5", "--abort-after", "0.3", "--", "CHILD", "sleep", "30000"}, {"-k", "0.5", "0.3", "CHILD", "sleep", "30000"}, 124},
        TimeoutCase{"OptionsWithEquals", {"--signal=2", "--kill-after=0.5", "--abort-after=0.3", "--", "CHILD", "ignore", "2", "sleep", "30000"}, {"--signal=2", "--kill-after=0.5", "0.3", "CHILD", "ignore", "2", "sleep", "30000"}, 137},
        TimeoutCase{"PreservedExitCode", {"--preserve-status", "--abort-after", "0.3", "--", "sh", "-c", "trap 'exit 7' TERM; sleep 30 & wait"}, {"--preserve-status", "0.3", "sh", "-c", "trap 'exit 7' TERM; sleep 30 & wait"}, 7},
        TimeoutCase{"PreservedSignal", {"--preserve-status", "--abort-after", "0.3", "--", "CHILD", "sleep", "30000"}, {"--preserve-status", "0.3", "CHILD", "sleep", "30000"}, 143},
        TimeoutCase{"PreservedStatusAfterTheKill", {"--preserve-status", "-k", "0.5", "--abort-after", "0.3", "--", "CHILD", "ignore", "15", "sleep", "30000"}, {"--preserve-status", "-k", "0.5", "0.3", "CHILD", "ignore", "15", "sleep", "30000"}, 137},
        TimeoutCase{"InterpreterMissing", {"--", "SCRIPT"}, {"10", "SCRIPT"}, 127},
        TimeoutCase{"ProgramMissing", {"--", "relay-test-no-such-program"}, {"10", "relay-test-no-such-program"}, 127},
        TimeoutCase{"ProgramNotExecutable", {"--", "/etc/passwd"}, {"10", "/etc/passwd"}, 126},
        TimeoutCase{"StopThatHoldsTheCommandIsRefused", {"-s", "STOP", "--abort-after", "1", "--", "CHILD"}, {}, 2},
        TimeoutCase{"NoSuchSignal", {"--signal=SIGNOTHING", "--abort-after", "1", "--", "CHILD"}, {}, 2},
        TimeoutCase{"BadUnit", {"--abort-after", "1ms", "--", "CHILD"}, {}, 2},
        TimeoutCase{"BadKillAfter", {"--kill-after", "-1", "--abort-after", "1", "--", "CHILD"}, {}, 2},
        TimeoutCase{"FlagWithAValue", {"--preserve-status=yes", "--", "CHILD"}, {}, 2}),
    [](const auto& test) { return std::string(test.param.name); });

class RelayRunSignalTest : public ::testing::TestWithParam<int> {};

// An interrupt typed at the terminal (Ctrl+C, Ctrl+\), a SIGTERM, or the
// hangup of a closed terminal reach relay-run's process group, not the
// relay's: relay-run turns each into an abort, waits for the relay to report
// it, and then dies of the signal it got, as a shell expects of an
// interrupted command; SIGQUIT dumps no core. The command has ended.
TEST_P(RelayRunSignalTest, DiesOfTheSignalItGotAndLeavesNothingRunning)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    Spawned relayRun;
    spawnLine(relayRun, "cd " + shellQuote(directory.path) +
                            " && { ulimit -c unlimited 2>/dev/null; exec RELAY_RUN -- CHILD pid text ready tick 20 -1; }");
    std::string seen;
    ASSERT_TRUE(readUntil(relayRun, seen, std::chrono::seconds(20), [&] { return holds(seen, "ready"); })) << seen;
    const long child = numberAfter(seen, "pid ");
    ASSERT_GT(child, 0) << seen;
    EXPECT_EQ(kill(-relayRun.pid, GetParam()), 0); // what the terminal does
    readUntil(relayRun, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "relay-run exited with " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), GetParam());
    EXPECT_FALSE(WCOREDUMP(*status));
    EXPECT_TRUE(support::within(std::chrono::seconds(5), [&] { return !support::processExists(child); }))
        << "the command is still running";
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayRunSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

// Ctrl+C on a shell's loop of relay-run commands ends the loop, as it ends
// one of commands run directly: the shell goes on only when the command did
// not die of the interrupt.
TEST(RelayRunTest, InterruptEndsAShellLoop)
{
    Spawned shell;
    spawnLine(shell, "for n in 1 2 3; do echo \"run $n\"; RELAY_RUN -- CHILD text ready tick 20 -1; done; echo after",
              "/bin/bash");
    std::string seen;
    ASSERT_TRUE(readUntil(shell, seen, std::chrono::seconds(20), [&] { return holds(seen, "ready"); })) << seen;
    EXPECT_EQ(kill(-shell.pid, SIGINT), 0);
    readUntil(shell, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(shell, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "the loop did not end: " << seen;
    EXPECT_FALSE(holds(seen, "run 2")) << seen;
    EXPECT_FALSE(holds(seen, "after")) << seen;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << seen;
}

// relay-run blocked on an output that nobody reads (a pager not scrolled, a
// fifo) still acts on a SIGTERM at once: it stops writing, sees the abort
// through and dies of the signal. The output's flags, which it shares with
// whoever else holds it, stay as they were.
TEST(RelayRunTest, EndsOnSigtermWhileItsOutputIsBlocked)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string fifo = directory.path + "/output";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Descriptor readEnd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(readEnd.fd, 0);
    const Descriptor writeEnd(open(fifo.c_str(), O_WRONLY));
    ASSERT_GE(writeEnd.fd, 0);
    Spawned relayRun;
    spawnLine(relayRun, "exec RELAY_RUN -- CHILD pid tick 0 -1", "/bin/sh", writeEnd.fd);

    std::string seen;
    char buffer[64];
    ASSERT_TRUE(support::within(std::chrono::seconds(20), [&] {
        const ssize_t got = read(readEnd.fd, buffer, sizeof buffer);
        seen.append(buffer, static_cast<std::size_t>(got > 0 ? got : 0));
        return holds(seen, "\n");
    })) << seen;
    const long child = numberAfter(seen, "pid ");
    ASSERT_GT(child, 0) << seen;
    // Full: it takes nothing more, from relay-run or from us.
    EXPECT_TRUE(support::within(std::chrono::seconds(20), [&] {
        pollfd writable{writeEnd.fd, POLLOUT, 0};
        return poll(&writable, 1, 0) == 0;
    })) << "the fifo never filled";
    // The test's write end shares its flags with relay-run's standard output.
    EXPECT_EQ(fcntl(writeEnd.fd, F_GETFL) & O_NONBLOCK, 0) << "relay-run made its standard output non-blocking";

    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(relayRun.pid, SIGTERM), 0);
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end on SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_TRUE(support::within(std::chrono::seconds(5), [&] { return !support::processExists(child); }))
        << "the command is still running";
}

struct IgnoredCase {
    const char* name;
    const char* start; // how the script starts relay-run in the background
    int signal;
};

void PrintTo(const IgnoredCase& c, std::ostream* out)
{
    *out << c.name;
}

class RelayRunIgnoredSignalTest : public ::testing::TestWithParam<IgnoredCase> {};

// A signal that was ignored when relay-run started stays ignored: under nohup
// a hangup, in a script's background job (which starts with SIGINT and
// SIGQUIT ignored) a Ctrl+C meant for the foreground. The command runs to its
// end.
TEST_P(RelayRunIgnoredSignalTest, StaysIgnoredAndTheCommandRunsToItsEnd)
{
    Spawned shell;
    spawnLine(shell,
              std::string(GetParam().start) +
                  " -- CHILD text ready sleep 1500 text done & echo \"pid $!\"; wait $!; echo \" exit $?\"",
              "/bin/bash");
    std::string seen;
    ASSERT_TRUE(readUntil(shell, seen, std::chrono::seconds(20),
                          [&] { return holds(seen, "ready") && holds(seen, "pid "); }))
        << seen;
    EXPECT_EQ(kill(static_cast<pid_t>(numberAfter(seen, "pid ")), GetParam().signal), 0) << "relay-run had ended";
    readUntil(shell, seen, std::chrono::seconds(20), [] { return false; });
    EXPECT_TRUE(waitForEnd(shell, std::chrono::seconds(20)));
    EXPECT_TRUE(holds(seen, "readydone")) << seen;
    EXPECT_TRUE(holds(seen, " exit 0")) << seen;
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayRunIgnoredSignalTest,
                         ::testing::Values(IgnoredCase{"HangupUnderNohup", "nohup RELAY_RUN", SIGHUP},
                                           IgnoredCase{"InterruptInABackgroundJob", "RELAY_RUN", SIGINT},
                                           IgnoredCase{"QuitInABackgroundJob", "RELAY_RUN", SIGQUIT}),
                         [](const auto& test) { return std::string(test.param.name); });

// A parent that waits for signals in a thread of its own passes its mask on
// through exec: relay-run acts on the signals it handles all the same.
TEST(RelayRunTest, BlockedSignalsStillEndTheRun)
{
    Spawned shell;
    spawnLine(shell,
              "CHILD blocked RELAY_RUN -- CHILD text ready sleep 30000 text done & echo \"pid $!\"; wait $!; "
              "echo \" exit $?\"",
              "/bin/bash");
    std::string seen;
    ASSERT_TRUE(readUntil(shell, seen, std::chrono::seconds(20),
                          [&] { return holds(seen, "ready") && holds(seen, "pid "); }))
        << seen;
    EXPECT_EQ(kill(static_cast<pid_t>(numberAfter(seen, "pid ")), SIGTERM), 0) << "relay-run had ended";
    EXPECT_TRUE(readUntil(shell, seen, std::chrono::seconds(10), [&] { return holds(seen, " exit "); })) << seen;
    EXPECT_TRUE(holds(seen, " exit 143")) << seen;
    EXPECT_FALSE(holds(seen, "done")) << seen;
    EXPECT_TRUE(waitForEnd(shell, std::chrono::seconds(20)));
}

// Runs a line of bash; its standard output and error together, and the
// line's exit status (the line reports what it wants through its own echo).
Ran runShell(const std::string& line)
{
    return capture("bash -c " + shellQuote(expand(line)) + " 2>&1 </dev/null");
}

struct OutputFailure {
    const char* name;
    const char* arguments; // and the redirection
    const char* message;
};

void PrintTo(const OutputFailure& c, std::ostream* out)
{
    *out << c.name;
}

class RelayRunOutputFailureTest : public ::testing::TestWithParam<OutputFailure> {};

// Standard output that cannot be written is reported in one line and ends
// with a failure exit code, never as success: the command's output, the
// help and the version alike.
TEST_P(RelayRunOutputFailureTest, IsReportedAsAFailure)
{
    const Ran ran = runShell("RELAY_RUN " + std::string(GetParam().arguments));
    EXPECT_EQ(ran.exitCode, 125) << ran.output;
    EXPECT_NE(ran.output.find(std::string("relay-run: writing to standard output: ") + GetParam().message),
              std::string::npos)
        << ran.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayRunOutputFailureTest,
                         ::testing::Values(OutputFailure{"FullDisk", "-- CHILD text hi >/dev/full", "No space left on device"},
                                           OutputFailure{"ClosedOutput", "-- CHILD text hi >&-", "Bad file descriptor"},
                                           OutputFailure{"HelpToFullDisk", "--help >/dev/full", "No space left on device"},
                                           OutputFailure{"VersionToClosedOutput", "--version >&-", "Bad file descriptor"}),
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
    EXPECT_EQ(ran.exitCode, 124);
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

// ---- The command's own ending, and relay-run's end ----

class RelayRunCommandSignalTest : public ::testing::TestWithParam<int> {};

// A command ended by a signal ends relay-run by the same signal, as the
// command run directly would end, with no core dump of relay-run's.
TEST_P(RelayRunCommandSignalTest, EndsRelayRunByTheSameSignal)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    Spawned relayRun;
    spawnLine(relayRun, "cd " + shellQuote(directory.path) + " && { ulimit -c unlimited 2>/dev/null; exec RELAY_RUN -- CHILD raise " +
                            std::to_string(GetParam()) + "; }");
    std::string seen;
    readUntil(relayRun, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "relay-run exited with " << WEXITSTATUS(*status) << ": " << seen;
    EXPECT_EQ(WTERMSIG(*status), GetParam());
    EXPECT_FALSE(WCOREDUMP(*status));
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayRunCommandSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGABRT),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

// A command that closes its output and runs on: its code is not known, which
// relay-run says in one line and reports as 125, never as success.
TEST(RelayRunTest, UnknownCodeIsAFailureThatSaysSo)
{
    const Ran ran = runShell("RELAY_RUN -- CHILD pid close-outputs sleep 60000");
    const long child = numberAfter(ran.output, "pid ");
    EXPECT_EQ(ran.exitCode, 125) << ran.output;
    EXPECT_NE(ran.output.find("relay-run: the command's output ended; the command was still running"),
              std::string::npos)
        << ran.output;
    support::killProcess(child);
}

struct GoneCase {
    const char* name;
    const char* operations; // after "pid clean-up 10 MARK"; "ready" written once under way
};

void PrintTo(const GoneCase& c, std::ostream* out)
{
    *out << c.name;
}

class RelayRunKilledTest : public ::testing::TestWithParam<GoneCase> {};

// relay-run killed outright (SIGKILL, a parent's timeout) leaves nothing
// running: the relay sees its parent gone and aborts the command, which
// cleans up on the interrupt as it would on a Ctrl+C, whether it was writing
// or silent.
TEST_P(RelayRunKilledTest, LeavesNothingRunning)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string mark = directory.path + "/cleaned-up";
    Spawned relayRun;
    spawnLine(relayRun, "exec RELAY_RUN -- CHILD pid clean-up 10 " + shellQuote(mark) + " " + GetParam().operations);
    std::string seen;
    ASSERT_TRUE(readUntil(relayRun, seen, std::chrono::seconds(20), [&] { return holds(seen, "ready"); })) << seen;
    const long child = numberAfter(seen, "pid ");
    ASSERT_GT(child, 0) << seen;
    EXPECT_EQ(kill(relayRun.pid, SIGKILL), 0);
    ASSERT_TRUE(waitForEnd(relayRun, std::chrono::seconds(20)));
    const bool gone = support::within(std::chrono::seconds(5), [&] { return !support::processExists(child); });
    EXPECT_TRUE(gone) << "the command runs on after its parent was killed";
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the command was not interrupted";
    if (!gone) {
        support::killProcess(child);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, RelayRunKilledTest,
                         ::testing::Values(GoneCase{"Writing", "text ready tick 20 -1"},
                                           GoneCase{"Silent", "text ready sleep 60000"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Ctrl+C on a command that cleans up on the interrupt shows the clean-up's
// words, as the command run directly does, before relay-run dies of SIGINT.
TEST(RelayRunTest, InterruptShowsTheCleanUp)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    Spawned relayRun;
    spawnLine(relayRun, "exec RELAY_RUN -- CHILD clean-up 20000 " + shellQuote(directory.path + "/mark") +
                            " text ready sleep 60000");
    std::string seen;
    ASSERT_TRUE(readUntil(relayRun, seen, std::chrono::seconds(20), [&] { return holds(seen, "ready"); })) << seen;
    EXPECT_EQ(kill(-relayRun.pid, SIGINT), 0);
    readUntil(relayRun, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
    EXPECT_EQ(seen, "ready" + std::string(20000, 'c'));
}

// A second Ctrl+C while the abort waits on a command that ignores the
// interrupt kills the command and what it started at once.
TEST(RelayRunTest, SecondInterruptKillsTheCommand)
{
    Spawned relayRun;
    spawnLine(relayRun, "exec RELAY_RUN -- CHILD ignore-interrupt fork ignore-interrupt pid sleep 60000");
    std::string seen;
    ASSERT_TRUE(readUntil(relayRun, seen, std::chrono::seconds(20),
                          [&] { return std::count(seen.begin(), seen.end(), '\n') >= 2; }))
        << seen;
    const long first = numberAfter(seen, "pid ");
    const long second = numberAfter(seen.substr(seen.find('\n')), "pid ");
    EXPECT_EQ(kill(-relayRun.pid, SIGINT), 0);
    // The second Ctrl+C of a user who does not want to wait (the relay waits
    // 2 s), well after the 250 ms within which a second one is a copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(kill(-relayRun.pid, SIGINT), 0);
    for (const long pid : {first, second}) {
        const bool gone = support::within(std::chrono::seconds(5), [&] { return !support::processExists(pid); });
        EXPECT_TRUE(gone) << "process " << pid << " outlived the second interrupt";
        if (!gone) {
            support::killProcess(pid);
        }
    }
    readUntil(relayRun, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
    EXPECT_TRUE(holds(seen, "relay-run: a second interrupt: the command and its process group were killed")) << seen;
}

// ---- A stop does what was asked ----

// A clean-up that takes its time and then leaves a mark, for each of the
// stops; "ready" once the traps are set.
std::string slowCleanUp(const std::string& mark, const char* seconds = "0.5")
{
    return "sh -c " + shellQuote("trap 'sleep " + std::string(seconds) + "; echo cleaned; : >" + mark +
                                 "; exit 1' INT TERM HUP QUIT; echo ready; while :; do sleep 1; done");
}

class RelayRunCopiedStopTest : public ::testing::TestWithParam<int> {};

// One stop sent twice is one stop: a closed terminal's hang-up comes from
// the terminal and from the shell, timeout's TERM to relay-run and to its
// group, a Ctrl+C to make and to its recipe. The copy, a millisecond after
// the first, kills nothing: the command's clean-up runs to its end, and
// relay-run dies of the signal.
TEST_P(RelayRunCopiedStopTest, CleanUpRunsToItsEnd)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string mark = directory.path + "/cleaned";
    Spawned relayRun;
    spawnLine(relayRun, "exec RELAY_RUN -- " + slowCleanUp(mark));
    std::string seen;
    ASSERT_TRUE(readUntil(relayRun, seen, std::chrono::seconds(20), [&] { return holds(seen, "ready\n"); })) << seen;
    EXPECT_EQ(kill(relayRun.pid, GetParam()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(kill(relayRun.pid, GetParam()), 0);
    readUntil(relayRun, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam()) << seen;
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the clean-up was cut short: " << seen;
    EXPECT_TRUE(holds(seen, "cleaned\n")) << seen;
    EXPECT_FALSE(holds(seen, "killed")) << seen;
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayRunCopiedStopTest, ::testing::Values(SIGHUP, SIGTERM, SIGINT, SIGQUIT),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

// SIGTERM and SIGHUP never escalate, however late they come: a second
// stop of the machine's (a supervisor's TERM again, the hang-up of a closed
// terminal after a timeout's TERM) is no person asking to cut the clean-up.
TEST(RelayRunTest, LaterTermOrHangUpDoesNotCutTheCleanUp)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string mark = directory.path + "/cleaned";
    Spawned relayRun;
    spawnLine(relayRun, "exec RELAY_RUN -- " + slowCleanUp(mark, "1"));
    std::string seen;
    ASSERT_TRUE(readUntil(relayRun, seen, std::chrono::seconds(20), [&] { return holds(seen, "ready\n"); })) << seen;
    EXPECT_EQ(kill(relayRun.pid, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(kill(relayRun.pid, SIGHUP), 0);
    EXPECT_EQ(kill(relayRun.pid, SIGTERM), 0);
    readUntil(relayRun, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << seen;
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the clean-up was cut short: " << seen;
}

class RelayRunPassedSignalTest : public ::testing::TestWithParam<int> {};

// The command gets the stop that was asked for: the signal that relay-run
// got goes on to the command's process group, so that what ignores SIGINT (a
// non-interactive shell's background jobs) still ends on a TERM or a HUP.
TEST_P(RelayRunPassedSignalTest, CommandGetsTheSignalRelayRunGot)
{
    std::string traps;
    for (const char* name : {"INT", "TERM", "HUP", "QUIT"}) {
        traps += std::string("trap 'echo got ") + name + "; exit 1' " + name + "; ";
    }
    Spawned relayRun;
    spawnLine(relayRun, "exec RELAY_RUN -- sh -c " + shellQuote(traps + "echo ready; while :; do sleep 1; done"));
    std::string seen;
    ASSERT_TRUE(readUntil(relayRun, seen, std::chrono::seconds(20), [&] { return holds(seen, "ready\n"); })) << seen;
    EXPECT_EQ(kill(relayRun.pid, GetParam()), 0);
    readUntil(relayRun, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam()) << seen;
    // The shell may first report its sleep ended by the same signal
    // ("Terminated", "Hangup"), as it does when run directly.
    const std::string got = "got " + std::string(sigabbrev_np(GetParam())) + "\n";
    EXPECT_EQ(seen.rfind("ready\n", 0), 0u) << seen;
    EXPECT_TRUE(seen.size() >= got.size() && seen.compare(seen.size() - got.size(), got.size(), got) == 0) << seen;
}

INSTANTIATE_TEST_SUITE_P(Signals, RelayRunPassedSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

struct DeadlineStop {
    const char* name;
    const char* options;
    const char* got;
};

void PrintTo(const DeadlineStop& c, std::ostream* out)
{
    *out << c.name;
}

class RelayRunDeadlineStopTest : public ::testing::TestWithParam<DeadlineStop> {};

// The deadline's stop is SIGTERM, as timeout sends, or the signal -s names;
// then 124.
TEST_P(RelayRunDeadlineStopTest, CommandGetsTheDeadlinesSignal)
{
    std::string traps;
    for (const char* name : {"INT", "TERM", "HUP"}) {
        traps += std::string("trap 'echo got ") + name + "; exit 1' " + name + "; ";
    }
    const Ran ran = runShell("RELAY_RUN " + std::string(GetParam().options) + " --abort-after 0.3 -- sh -c " +
                             shellQuote(traps + "while :; do sleep 1; done"));
    EXPECT_EQ(ran.exitCode, 124) << ran.output;
    // The shell may first report its sleep ended by the same signal
    // ("Terminated", "Hangup"), as it does when run directly.
    EXPECT_TRUE(holds(ran.output, std::string("got ") + GetParam().got + "\n")) << ran.output;
    EXPECT_EQ(ran.output.find("got "), ran.output.rfind("got ")) << ran.output;
}

INSTANTIATE_TEST_SUITE_P(Stops, RelayRunDeadlineStopTest,
                         ::testing::Values(DeadlineStop{"TermByDefault", "", "TERM"},
                                           DeadlineStop{"InterruptAsked", "-s INT", "INT"},
                                           DeadlineStop{"HangUpAsked", "--signal=SIGHUP", "HUP"}),
                         [](const auto& test) { return std::string(test.param.name); });

// The clean-up's output reaches a reader that takes it slowly, whole and in
// order: every line of a large clean-up, no holes, nothing spliced.
TEST(RelayRunTest, CleanUpReachesASlowReaderWhole)
{
    Spawned relayRun;
    spawnLine(relayRun,
              "exec RELAY_RUN -- sh -c " + shellQuote("trap 'seq 1 200000; exit 1' INT; echo ready; sleep 60"));
    std::string seen;
    ASSERT_TRUE(readUntil(relayRun, seen, std::chrono::seconds(20), [&] { return holds(seen, "ready\n"); })) << seen;
    EXPECT_EQ(kill(relayRun.pid, SIGINT), 0);
    // A reader that takes 4 KiB at a time with a pause between.
    for (;;) {
        pollfd readable{relayRun.output, POLLIN, 0};
        if (poll(&readable, 1, 20000) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t got = read(relayRun.output, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT);
    std::string expected = "ready\n";
    for (int line = 1; line <= 200000; ++line) {
        expected += std::to_string(line) + "\n";
    }
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_TRUE(seen == expected) << "the clean-up's output arrived with holes";
}

// A standard output that takes nothing at all during the abort (a fifo that
// nobody reads) is given up on after a bound: the command's clean-up runs to
// its end, what went out is a prefix of its output, and one line on standard
// error says how many bytes were dropped.
TEST(RelayRunTest, ReaderThatTakesNothingIsGivenUpOnAndTheDropIsCounted)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string fifo = directory.path + "/output";
    const std::string mark = directory.path + "/cleaned";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Descriptor readEnd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(readEnd.fd, 0);
    Spawned relayRun; // its standard error to the test's pipe, its output to the fifo
    spawnLine(relayRun, "exec RELAY_RUN -- CHILD clean-up 1000000 " + shellQuote(mark) + " text ready sleep 60000 >" +
                            shellQuote(fifo));
    std::string inFifo;
    char buffer[65536];
    ASSERT_TRUE(support::within(std::chrono::seconds(20), [&] {
        const ssize_t got = read(readEnd.fd, buffer, sizeof buffer);
        inFifo.append(buffer, static_cast<std::size_t>(got > 0 ? got : 0));
        return holds(inFifo, "ready");
    })) << inFifo;
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(relayRun.pid, SIGINT), 0);
    std::string seen;
    readUntil(relayRun, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << seen;
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the clean-up did not run to its end";
    for (ssize_t got = 0; (got = read(readEnd.fd, buffer, sizeof buffer)) > 0;) {
        inFifo.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(inFifo, "ready" + std::string(inFifo.size() - 5, 'c')) << "not a prefix of the output";
    const long dropped = numberAfter(seen, "relay-run: ");
    EXPECT_TRUE(holds(seen, " bytes of the command's output were dropped")) << seen;
    EXPECT_EQ(static_cast<std::size_t>(dropped) + inFifo.size(), 1000005u) << seen;
}

// An interrupt outranks a failed output: a terminal that hangs up sends the
// hang-up and fails the writes with EIO, and relay-run dies of the hang-up,
// as the command run directly would.
TEST(RelayRunTest, HangUpOutranksTheOutputThatFailed)
{
    Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)); // the hang-up comes with our close
    ASSERT_GE(master.fd, 0);
    ASSERT_EQ(grantpt(master.fd), 0);
    ASSERT_EQ(unlockpt(master.fd), 0);
    Descriptor terminal(open(ptsname(master.fd), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(terminal.fd, 0);
    Spawned relayRun;
    spawnLine(relayRun,
              "exec RELAY_RUN -- sh -c " +
                  shellQuote("trap 'i=0; while [ $i -lt 50 ]; do echo x; sleep 0.01; i=$((i+1)); done; exit 1' "
                             "INT HUP; echo ready; while :; do sleep 1; done"),
              "/bin/sh", terminal.fd);
    close(terminal.fd);
    terminal.fd = -1;
    std::string seen;
    char buffer[256];
    ASSERT_TRUE(support::within(std::chrono::seconds(20), [&] {
        pollfd readable{master.fd, POLLIN, 0};
        if (poll(&readable, 1, 0) > 0) {
            const ssize_t got = read(master.fd, buffer, sizeof buffer);
            seen.append(buffer, static_cast<std::size_t>(got > 0 ? got : 0));
        }
        return holds(seen, "ready");
    })) << seen;
    EXPECT_EQ(kill(relayRun.pid, SIGHUP), 0);
    close(master.fd); // the terminal is gone: every write to it fails with EIO
    master.fd = -1;
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "relay-run did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP)
        << (WIFEXITED(*status) ? "exited with " + std::to_string(WEXITSTATUS(*status)) : std::string("signalled"));
}

// The process id of `pid`'s parent, or -1.
long parentOf(long pid)
{
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) {
        return -1;
    }
    char text[1024] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    const std::string line(text, got);
    const std::size_t after = line.rfind(')'); // the name may hold anything but ends at the last ')'
    long parent = -1;
    if (after == std::string::npos || std::sscanf(line.c_str() + after + 1, " %*c %ld", &parent) != 1) {
        return -1;
    }
    return parent;
}

// A relay that does not answer the abort (held stopped, as by a tracer) is
// not waited for for good: after a bound relay-run kills it and the
// command's process group, says so, and dies of the signal it got.
TEST(RelayRunTest, RelayThatDoesNotAnswerIsKilledWithTheCommand)
{
    Spawned relayRun;
    spawnLine(relayRun, "exec RELAY_RUN -- CHILD pid text ready sleep 60000");
    std::string seen;
    ASSERT_TRUE(readUntil(relayRun, seen, std::chrono::seconds(20), [&] { return holds(seen, "ready"); })) << seen;
    const long child = numberAfter(seen, "pid ");
    ASSERT_GT(child, 0) << seen;
    const long relay = parentOf(child);
    ASSERT_GT(relay, 1) << "no relay above the command";
    ASSERT_EQ(parentOf(relay), relayRun.pid) << "the command's parent is not relay-run's relay";
    ASSERT_EQ(kill(static_cast<pid_t>(relay), SIGSTOP), 0);
    EXPECT_EQ(kill(relayRun.pid, SIGTERM), 0);
    readUntil(relayRun, seen, std::chrono::seconds(30), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(30));
    if (!status) {
        kill(static_cast<pid_t>(relay), SIGKILL);
        support::killProcess(child);
    }
    ASSERT_TRUE(status) << "relay-run waits for a relay that does not answer: " << seen;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << seen;
    // Said in a line, whichever of relay-run and the library ended the relay.
    const std::size_t said = seen.find("relay-run: the relay");
    EXPECT_TRUE(said != std::string::npos && seen.find("killed", said) != std::string::npos) << seen;
    const bool gone = support::within(std::chrono::seconds(5), [&] { return !support::processExists(child); });
    EXPECT_TRUE(gone) << "the command runs on";
    if (!gone) {
        support::killProcess(child);
    }
}

// A terminal with an interactive bash in it, on a tmux server of the test's
// own (its own socket, no configuration), ended with the test.
class Terminal {
public:
    Terminal() : socket_("relay-run-test-" + std::to_string(getpid()))
    {
        started_ = tmux("new-session -d -x 160 -y 50 " +
                        shellQuote("env -i PATH=/usr/bin:/bin TERM=screen HOME=/tmp PS1='$ ' bash --norc --noprofile")) == 0;
    }
    ~Terminal() { tmux("kill-server"); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return started_; }
    // Types `text` (tmux's key names: "C-z", "Enter") at the terminal.
    void type(const std::string& keys) { tmux("send-keys -t 0 " + keys); }
    // What the terminal shows now, its lines scrolled off included, and a
    // line that wrapped as one.
    std::string screen() { return capture(command("capture-pane -p -J -S - -t 0")).output; }

private:
    std::string command(const std::string& arguments) const
    {
        return "tmux -L " + socket_ + " -f /dev/null " + arguments + " 2>/dev/null </dev/null";
    }
    int tmux(const std::string& arguments) const { return std::system(command(arguments).c_str()); }

    std::string socket_;
    bool started_ = false;
};

// Ctrl+Z at the terminal stops the command's process group and then
// relay-run, and fg and bg continue both, as job control acts on a command
// run directly: its output stops while the shell shows the job stopped.
TEST(RelayRunTest, JobControlStopsAndContinuesTheCommand)
{
    if (access("/usr/bin/tmux", X_OK) != 0) {
        GTEST_SKIP() << "tmux is not installed: job control at a terminal is not tried";
    }
    Terminal terminal;
    ASSERT_TRUE(terminal.started()) << "tmux would not start";
    terminal.type(shellQuote(expand("RELAY_RUN -- CHILD pid text ready tick 100 -1")) + " Enter");
    // At the start of a line: the command, not the line typed.
    std::string shown;
    ASSERT_TRUE(support::within(std::chrono::seconds(20), [&] { return holds(shown = terminal.screen(), "\nready"); }))
        << shown;
    const long child = numberAfter(shown, "\npid ");
    ASSERT_GT(child, 0) << shown;
    const long relay = parentOf(child);
    const long relayRun = parentOf(relay);
    ASSERT_GT(relayRun, 1) << shown;
    const auto both = [&](auto holdsFor) { return holdsFor(support::processState(child)) && holdsFor(support::processState(relayRun)); };
    const auto stopped = [](char state) { return state == 'T'; };
    const auto going = [](char state) { return state == 'S' || state == 'R'; };

    terminal.type("C-z");
    EXPECT_TRUE(support::within(std::chrono::seconds(10), [&] { return both(stopped); }))
        << "command " << support::processState(child) << ", relay-run " << support::processState(relayRun) << "\n" << terminal.screen();
    EXPECT_TRUE(support::within(std::chrono::seconds(10), [&] { return holds(shown = terminal.screen(), "Stopped"); }))
        << shown;
    EXPECT_TRUE(going(support::processState(relay))) << "the relay was stopped too";

    terminal.type("fg Enter");
    EXPECT_TRUE(support::within(std::chrono::seconds(10), [&] { return both(going); }))
        << "command " << support::processState(child) << ", relay-run " << support::processState(relayRun) << "\n" << terminal.screen();
    const auto ticks = std::count(shown.begin(), shown.end(), '.');
    EXPECT_TRUE(support::within(std::chrono::seconds(10), [&] {
        shown = terminal.screen();
        return std::count(shown.begin(), shown.end(), '.') > ticks + 2;
    })) << "no output after fg: " << shown;

    terminal.type("C-z");
    EXPECT_TRUE(support::within(std::chrono::seconds(10), [&] { return both(stopped); }))
        << "command " << support::processState(child) << ", relay-run " << support::processState(relayRun);
    terminal.type("bg Enter");
    EXPECT_TRUE(support::within(std::chrono::seconds(10), [&] { return both(going); }))
        << "command " << support::processState(child) << ", relay-run " << support::processState(relayRun) << "\n" << terminal.screen();

    terminal.type("'kill %1' Enter");
    EXPECT_TRUE(support::within(std::chrono::seconds(10), [&] { return support::processState(relayRun) == 0 && support::processState(child) == 0; }))
        << "command " << support::processState(child) << ", relay-run " << support::processState(relayRun) << "\n" << terminal.screen();
    if (support::processState(child) != 0) {
        support::killProcess(child);
    }
}

// Runs relay-run with these arguments as they are (no shell between, so
// that words may be as long as the system takes); its standard output and
// error together, and its exit code (-1 when a signal ended it).
Ran runDirectly(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {support::relayRunPath(), "--relay", support::relayPath()});
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        if (argument == "CHILD") {
            argument = support::childPath();
        }
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int ends[2];
    if (pipe(ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {"", -1};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    Ran ran{"", -1};
    if (error == 0) {
        char buffer[65536];
        for (ssize_t got = 0; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
            ran.output.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(error);
    }
    close(ends[0]);
    return ran;
}

// Words that make the command line `length` bytes long after "CHILD text ok
// exit 0" (the child ends before it reaches them).
std::vector<std::string> commandOfLength(std::size_t length)
{
    std::vector<std::string> words{"--", "CHILD", "text", "ok", "exit", "0"};
    std::size_t size = support::childPath().size() + std::string(" text ok exit 0").size();
    while (size < length) {
        const std::size_t word = std::min<std::size_t>(65536, length - size - 1);
        words.push_back(std::string(std::max<std::size_t>(word, 1), 'w'));
        size += 1 + words.back().size();
    }
    return words;
}

// A command line over the relay's limit is refused before anything starts,
// with the limit named, and the shell's 126 for "Argument list too long".
TEST(RelayRunTest, CommandLineOverTheLimitIsRefusedBeforeAnythingStarts)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string mark = directory.path + "/started";
    std::vector<std::string> words = commandOfLength(relay::maxCommandLine + 1);
    words.insert(words.begin() + 2, {"touch", mark});
    const Ran ran = runDirectly(words);
    EXPECT_EQ(ran.exitCode, 126) << ran.output;
    EXPECT_TRUE(holds(ran.output, "limit of " + std::to_string(relay::maxCommandLine) + " bytes")) << ran.output;
    EXPECT_TRUE(holds(ran.output, "Argument list too long")) << ran.output;
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the command ran";
}

// A command line as long as the relay takes runs.
TEST(RelayRunTest, CommandLineAtTheLimitRuns)
{
    const Ran ran = runDirectly(commandOfLength(relay::maxCommandLine));
    EXPECT_EQ(ran.exitCode, 0) << ran.output.substr(0, 500);
    EXPECT_EQ(ran.output, "ok");
}

// The help names the command-line limit and which interrupts escalate.
TEST(RelayRunTest, HelpNamesTheLimitAndTheSecondStop)
{
    const Ran help = runRelayRun({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(holds(help.output, std::to_string(relay::maxCommandLine) + " bytes")) << help.output;
    EXPECT_TRUE(holds(help.output, "SIGTERM and\nSIGHUP never do")) << help.output;
}

// Where relay-run cannot tell where its own file lies (no /proc: a chroot, a
// sandbox, a container), it says so, naming the call, and fails with 125; a
// `relay` planted in the working directory never runs.
TEST(RelayRunTest, WithoutProcRunsNoRelayOfTheWorkingDirectory)
{
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string planted = directory.path + "/relay";
    const std::string ran = directory.path + "/ran";
    {
        std::ofstream script(planted);
        script << "#!/bin/sh\ntouch " << shellQuote(ran) << "\n";
    }
    ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
    // A mount namespace of its own (private), so the test's /proc stays.
    Spawned relayRun;
    spawnLine(relayRun, "cd " + shellQuote(directory.path) + " && unshare --mount --fork sh -c " +
                            shellQuote("umount -l /proc && echo unmounted && exec \"$0\" -- \"$1\" text hi") + " " +
                            shellQuote(support::relayRunPath()) + " CHILD");
    std::string seen;
    readUntil(relayRun, seen, std::chrono::seconds(20), [] { return false; });
    const std::optional<int> status = waitForEnd(relayRun, std::chrono::seconds(20));
    if (!holds(seen, "unmounted\n")) {
        GTEST_SKIP() << "no mount namespace with /proc unmounted here (unshare --mount, umount -l /proc): " << seen;
    }
    ASSERT_TRUE(status.has_value()) << seen;
#ifndef RELAY_UNDER_ASAN
    // (Where relay-run is built with AddressSanitizer, its leak check dies
    // as it exits: without /proc it can read neither its options nor the
    // threads.)
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 125) << *status << ": " << seen;
#endif
    EXPECT_TRUE(holds(seen, "readlink(/proc/self/exe)")) << seen;
    EXPECT_TRUE(holds(seen, "--relay PATH")) << seen;
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the relay in the working directory ran: " << seen;
}

} // namespace
