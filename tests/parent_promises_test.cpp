// What the parent library's header promises, where real use found it broken:
// no room for the block, one large write, gathering under an event loop, a
// handler that throws, a working directory gone or closed, the relay's own
// standard error, a command line the relay would cut short.
#include "payload.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using relay::Ending;
using Clock = std::chrono::steady_clock;

const relay::OutputHandler drop = [](std::string_view) {};

// Whether a message names what it should.
::testing::AssertionResult says(const std::string& message, const std::string& part)
{
    if (message.find(part) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << message << "\" does not say \"" << part << "\"";
}

#ifndef _WIN32
enum class BlockFault { noRoom, noDescriptors };

// In a child process of the test, so that a mount namespace or a descriptor
// limit of its own changes nothing for the other tests. Returns 0 when the
// run was refused with an Error and no object was left, 77 when the case
// cannot be set up here; writes what it saw to `report`.
int blockFaultChild(BlockFault fault, int report)
{
    auto say = [report](const std::string& text) {
        const ssize_t put = write(report, text.data(), text.size());
        (void)put;
    };
    relay::Options options = support::child({"text", "never"});
    rlimit saved{};
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        say(std::string("getrlimit: ") + std::strerror(errno));
        return 77;
    }
    if (fault == BlockFault::noRoom) {
        // A tiny /dev/shm of our own: a block of 1 MiB does not fit in 64 KiB.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k,mode=1777") != 0) {
            say(std::string("a mount namespace with a tmpfs of its own is not allowed here: ") + std::strerror(errno));
            return 77;
        }
        std::string block = support::block(relay::quoteCommandLine({support::childPath(), "text", "never"}) + "\n");
        block.resize(1u << 20, ' ');
        options.controlBlock = block;
    } else {
        // As under "prlimit --nofile=3" with no standard input: the block's
        // object gets descriptor 0, and moving it above 2 fails.
        close(STDIN_FILENO);
        const rlimit limit{3, saved.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            say(std::string("setrlimit: ") + std::strerror(errno));
            return 77;
        }
    }
    int result = 0;
    try {
        relay::Run run(options);
        say("the run started");
        result = 1;
    } catch (const relay::Error& error) {
        setrlimit(RLIMIT_NOFILE, &saved); // UBSan checks the call below through a pipe of its own
        say(error.what());
    } catch (const std::exception& error) {
        setrlimit(RLIMIT_NOFILE, &saved);
        say(std::string("not a relay::Error: ") + error.what());
        result = 2;
    }
    const std::string prefix = "relay-" + std::to_string(getpid()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            say("; left behind: " + entry.path().string());
            result = 3;
        }
    }
    return result;
}

class ParentBlockFaultTest : public ::testing::TestWithParam<BlockFault> {};

// No room for the block (a full /dev/shm, a container's small one), or no
// descriptor for what comes after it: an Error that names the call, and no
// object left behind. Before, the first store into a sparse object raised
// SIGBUS, and a later failure left the name.
TEST_P(ParentBlockFaultTest, IsAnErrorAndLeavesNothing)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ends[0]);
        int code = 4;
        try {
            code = blockFaultChild(GetParam(), ends[1]);
        } catch (...) {
            // never back into the test framework from the test's child
        }
        _exit(code);
    }
    close(ends[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        said.append(buffer, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the test's child ended by signal " << WTERMSIG(status) << ": " << said;
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << said;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_TRUE(says(said, GetParam() == BlockFault::noRoom ? "posix_fallocate" : "fcntl(F_DUPFD_CLOEXEC)"));
}

INSTANTIATE_TEST_SUITE_P(Faults, ParentBlockFaultTest, ::testing::Values(BlockFault::noRoom, BlockFault::noDescriptors),
                         [](const auto& test) {
                             return std::string(test.param == BlockFault::noRoom ? "NoRoom" : "NoDescriptors");
                         });

// Started from a working directory that has been removed, with a relative
// path to the relay: an Error, not a std::filesystem exception.
TEST(ParentPromiseTest, DeletedWorkingDirectoryIsAnError)
{
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(here, 0);
    std::string directory = (std::filesystem::temp_directory_path() / "relay-test-gone-XXXXXX").string();
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    ASSERT_EQ(chdir(directory.c_str()), 0);
    ASSERT_EQ(rmdir(directory.c_str()), 0);
    relay::Options options = support::child({"text", "never"});
    options.relay = "relay";
    std::string message;
    try {
        relay::Run run(options);
        message = "the run started";
    } catch (const relay::Error& error) {
        message = error.what();
    } catch (const std::exception& error) {
        message = std::string("not a relay::Error: ") + error.what();
    }
    EXPECT_EQ(fchdir(here), 0);
    close(here);
    EXPECT_TRUE(says(message, "working directory cannot be told"));
}

// Leaves out the thread's power to pass by a directory's permissions, for
// as long as it lives: root enters every directory otherwise.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride()
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        active_ = syscall(SYS_capget, &header_, saved_) == 0;
        if (active_) {
            __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
            reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            active_ = syscall(SYS_capset, &header_, reduced) == 0;
        }
    }
    ~WithoutPermissionOverride()
    {
        if (active_) {
            syscall(SYS_capset, &header_, saved_);
        }
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// A working directory the user may not enter is named as the problem, not
// as a relay that could not be started.
TEST(ParentPromiseTest, UnenterableWorkingDirectoryIsNamed)
{
    std::string directory = (std::filesystem::temp_directory_path() / "relay-test-closed-XXXXXX").string();
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    ASSERT_EQ(chmod(directory.c_str(), 0600), 0);
    relay::Options options = support::child({"text", "never"});
    options.workingDirectory = directory;
    std::string message;
    {
        const WithoutPermissionOverride plainUser;
        try {
            relay::Run run(options);
            message = "the run started";
        } catch (const relay::Error& error) {
            message = error.what();
        }
    }
    rmdir(directory.c_str());
    EXPECT_TRUE(says(message, "the working directory " + directory + " cannot be entered: Permission denied"));
}
#endif

// One writeInput of many megabytes costs time in proportion to its bytes:
// the queue never moves its rest for every pipe-full written (128 MiB once
// took 4.9 s of CPU, 256 MiB 21.7 s).
TEST(ParentPromiseTest, OneLargeWriteInputIsLinear)
{
    const std::size_t size = support::underWine() ? 32u << 20 : 128u << 20;
    const std::string input(size, 'i');
    relay::Options options = support::child({"read-stdin"});
    options.input = relay::Input::pipe;
    relay::Run run(options);
    const auto cpuBefore = support::processCpuTime();
    const auto started = Clock::now();
    run.writeInput(input);
    EXPECT_GT(run.pendingInput(), 0u) << "writeInput waited for the child to read";
    run.closeInput();
    std::string output;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    const auto cpu = support::processCpuTime() - cpuBefore;
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_EQ(output, "read " + std::to_string(size) + "\n");
    EXPECT_LT(cpu.count(), 2.5) << "the parent's CPU for " << (size >> 20) << " MiB";
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
}

// With gathering, pump(0) returns at once, and an event loop that calls it
// over and over still gets the burst in a few pieces, each when it is due,
// long before the run ends.
TEST(ParentPromiseTest, PumpWithoutTimeoutReturnsAtOnceAndStillGathers)
{
    relay::Options options = support::child({"tick", "5", "20", "sleep", "1500", "text", "e"});
    options.gather = std::chrono::milliseconds(200);
    relay::Run run(options);
    std::vector<std::string> pieces;
    const relay::OutputHandler collect = [&](std::string_view bytes) { pieces.emplace_back(bytes); };
    std::optional<relay::Outcome> outcome;
    Clock::duration slowest{};
    const bool ended = support::within(std::chrono::seconds(30), [&] {
        const auto before = Clock::now();
        outcome = run.pump(collect, std::chrono::milliseconds(0));
        slowest = std::max(slowest, Clock::now() - before);
        return outcome.has_value();
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(outcome->ending(), Ending::outputEnded) << outcome->describe();
    EXPECT_LT(slowest, std::chrono::milliseconds(100)) << "a pump(0) waited for the gathering";
    std::string output;
    for (const std::string& piece : pieces) {
        output += piece;
    }
    EXPECT_EQ(output, std::string(20, '.') + "e");
    EXPECT_LE(pieces.size(), 6u) << "the dots came one by one: not gathered";
    EXPECT_EQ(pieces.back(), "e") << "the dots were held until the run's end";
}

// While it gathers, the library goes on reading the channel and holds what
// it reads, so a command that writes far more than the pipes hold is not held
// up until the gathering's deadline: it gets through its writing long before
// a gathering of a minute is due. What is held goes on at once when it
// reaches the bound of 1 MiB, whole, and the rest with the run's end.
TEST(ParentPromiseTest, GatheringKeepsReadingSoTheCommandIsNotHeldUp)
{
    const std::size_t size = 1536 * 1024;
    const std::filesystem::path written = support::scratchFile("written");
    relay::Options options = support::child({"random", "7", std::to_string(size), "touch", written.string(), "sleep", "60000"});
    options.gather = std::chrono::seconds(60);
    options.passOnDuringAbort = true; // the bytes still in the pipes when we stop it come too
    relay::Run run(options);
    std::vector<std::string> pieces;
    const relay::OutputHandler collect = [&](std::string_view bytes) { pieces.emplace_back(bytes); };
    const bool done = support::within(std::chrono::seconds(30), [&] {
        run.pump(collect, std::chrono::milliseconds(20));
        return std::filesystem::exists(written);
    });
    EXPECT_TRUE(done) << "the command was held up by the gathering: not all of its " << size << " bytes written in 30 s";
    ASSERT_FALSE(pieces.empty()) << "the held bytes were not handed on at the bound";
    EXPECT_GE(pieces.front().size(), std::size_t(1) << 20) << "handed on before the bound or the deadline";
    run.requestAbort();
    const relay::Outcome outcome = run.wait(collect);
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
    std::string output;
    for (const std::string& piece : pieces) {
        output += piece;
    }
    EXPECT_EQ(output, payload::expected(7, size));
    std::filesystem::remove(written);
}

#ifndef _WIN32
// The user's case: a parent that gathers for half a second (a UI that
// refreshes twice a second) and a cat of 4 MiB. Held to what the pipes hold
// per gathering it took 6 s here with the read-what-is-there mode (32 s in
// the byte mode); read on, it takes a fraction of one gathering (0.1 s). The
// bound is six gatherings. (The byte mode's own pace, about 1 MiB/s, is not
// within it.)
TEST(ParentPromiseTest, GatheringAtHalfASecondDoesNotSlowACatOf4MiB)
{
    const std::size_t size = 4u << 20;
    const std::filesystem::path file = support::scratchFile("payload");
    {
        std::ofstream out(file, std::ios::binary);
        const std::string bytes = payload::expected(11, size);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = relay::quoteCommandLine({"cat", file.string()});
    options.gather = std::chrono::milliseconds(500);
    const auto started = Clock::now();
    relay::Run run(options);
    std::size_t total = 0;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { total += bytes.size(); });
    const auto took = Clock::now() - started;
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_EQ(total, size);
    EXPECT_LT(took, std::chrono::seconds(3)) << "the gathering held the command up";
    std::filesystem::remove(file);
}
#endif

struct ThrowCase {
    const char* name;
    std::vector<std::string> operations;
    std::string expected;
};

void PrintTo(const ThrowCase& c, std::ostream* out)
{
    *out << c.name;
}

struct Thrown {};

class ParentThrowingHandlerTest : public ::testing::TestWithParam<ThrowCase> {};

// A handler that throws on every call: the exception reaches the caller,
// the bytes it was given count as handed on, and the next wait goes on with
// the rest; none is lost, the child's zero bytes and the closing one
// included.
TEST_P(ParentThrowingHandlerTest, LosesNoByte)
{
    relay::Run run(support::child(GetParam().operations));
    std::string output;
    const relay::OutputHandler handler = [&](std::string_view bytes) {
        output.append(bytes);
        throw Thrown{};
    };
    std::optional<relay::Outcome> outcome;
    int thrown = 0;
    while (!outcome && thrown < 1000000) {
        try {
            outcome = run.wait(handler);
        } catch (const Thrown&) {
            ++thrown;
        }
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->ending(), Ending::outputEnded) << outcome->describe();
    EXPECT_TRUE(outcome->zeroByte);
    EXPECT_GT(thrown, 0);
    const std::string& expected = GetParam().expected;
    const std::size_t same =
        static_cast<std::size_t>(std::mismatch(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(std::min(output.size(), expected.size())),
                                               expected.begin())
                                     .first -
                                 output.begin());
    EXPECT_TRUE(output == expected) << "got " << output.size() << " of " << expected.size()
                                    << " bytes, the same for the first " << same;
}

const std::size_t throwPayload = 20000;

INSTANTIATE_TEST_SUITE_P(
    Streams, ParentThrowingHandlerTest,
    ::testing::Values(ThrowCase{"ZeroBytes", {"out", "610062", "sleep", "50", "out", "00", "sleep", "50", "out", "6300"},
                                std::string("a\0b\0c\0", 6)},
                      ThrowCase{"Payload", {"random", "11", std::to_string(throwPayload)}, payload::expected(11, throwPayload)}),
    [](const auto& test) { return std::string(test.param.name); });

// A command line with a zero byte in it is refused, as one with a line feed
// is: the relay would run only what comes before it.
TEST(ParentPromiseTest, ZeroByteInTheCommandLineIsRefused)
{
    relay::Options options = support::child({"text", "a"});
    options.commandLine += std::string(" text\0b", 7);
    try {
        relay::Run run(options);
        FAIL() << "the run started";
    } catch (const relay::Error& error) {
        EXPECT_TRUE(says(error.what(), "zero byte"));
    }
}

// After closeInput the input is ended: a writeInput is a mistake of the
// caller's, and says so, on every platform.
TEST(ParentPromiseTest, WriteInputAfterCloseInputThrows)
{
    relay::Options options = support::child({"read-stdin"});
    options.input = relay::Input::pipe;
    relay::Run run(options);
    run.writeInput("abc");
    run.closeInput();
    EXPECT_THROW(run.writeInput("d"), relay::Error);
    std::string output;
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_EQ(output, "read 3\n");
}

// What the relay writes to its standard error (here the test child stands in
// for a relay that the loader could not start) is quoted in describe().
TEST(ParentPromiseTest, RelaysStandardErrorIsQuoted)
{
    const std::string said = "relay: error while loading shared libraries: libgone.so.1: cannot open shared object file\n";
    relay::Options options = support::child({"text", "never"});
    options.relay = support::childPath();
    options.arguments = [said](const std::string&, const std::string&) {
        return std::vector<std::string>{"err", support::hex(said), "exit", "127"};
    };
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::unexpected) << result.outcome.describe();
    EXPECT_EQ(result.outcome.relayError, said);
    EXPECT_TRUE(says(result.outcome.describe(), "error while loading shared libraries: libgone.so.1"));
}

// A relay that writes more to its standard error than a pipe holds is not
// held up by it; what is kept is bounded.
TEST(ParentPromiseTest, RelaysStandardErrorIsBounded)
{
    relay::Options options = support::child({"text", "never"});
    options.relay = support::childPath();
    options.arguments = [](const std::string&, const std::string&) {
        return std::vector<std::string>{"err-fill", "1048576", "exit", "1"};
    };
    const auto started = Clock::now();
    const support::Result result = support::run(options);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(result.outcome.ending(), Ending::unexpected) << result.outcome.describe();
    EXPECT_LT(result.outcome.relayError.size(), 4200u);
    EXPECT_TRUE(says(result.outcome.relayError, std::to_string((1u << 20) - 4096) + " more bytes not kept"));
}

// Options::closeRelayOutputs: the relay starts with no standard output or
// error, runs as ever, and there is nothing of its own to quote.
TEST(ParentPromiseTest, RelayRunsWithItsOutputsClosed)
{
    relay::Options options = support::child({"text", "ok", "err", support::hex("and err")});
    options.closeRelayOutputs = true;
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "okand err");
    EXPECT_EQ(result.outcome.relayError, "");
}

} // namespace
