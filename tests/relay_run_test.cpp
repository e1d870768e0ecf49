// relay-run as a user meets it: its output and its exit codes.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <fcntl.h>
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
        ExitCase{"Aborted", {"--abort-after", "0.3", "--", "CHILD", "text", "go", "sleep", "30000"}, 130, "go"},
        ExitCase{"RelayMissing", {"--relay", "/nonexistent/relay", "--", "CHILD"}, 125, ""},
        ExitCase{"UnknownOption", {"--bogus", "CHILD"}, 2, ""},
        ExitCase{"NoCommand", {}, 2, ""},
        ExitCase{"CommandAndCommandLine", {"--command-line", "x", "CHILD"}, 2, ""},
        ExitCase{"BadAbortTime", {"--abort-after", "soon", "CHILD"}, 2, ""},
        ExitCase{"HexAbortTime", {"--abort-after", "0x10", "CHILD"}, 2, ""},
        ExitCase{"EndlessAbortTime", {"--abort-after", "inf", "CHILD"}, 2, ""},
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
    // The second Ctrl+C of a user who does not want to wait (the relay waits 2 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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

} // namespace
