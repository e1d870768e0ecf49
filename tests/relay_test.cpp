// What the relay passes on, and how: every byte, unchanged, in order, at once.
#include "payload.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using relay::Ending;

void expectOutputEnded(const support::Result& result)
{
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.outcome.status, relay::status::outputEnded);
    EXPECT_EQ(result.outcome.marker, relay::markerAttached);
    EXPECT_EQ(result.outcome.exitCode, 0u);
    EXPECT_TRUE(result.outcome.zeroByte);
}

// Both streams share the one pipe: bytes arrive in the order the child wrote
// them, zero bytes unchanged, followed by exactly one closing zero byte.
TEST(RelayTest, PassesBothStreamsInOrderWithZeroBytes)
{
    const support::Result result = support::run(
        support::child({"out", "00410a", "err", "4200", "out", "0000", "err", "ff0d0a", "out", "00"}));
    expectOutputEnded(result);
    EXPECT_EQ(support::hex(result.output), "00410a" "4200" "0000" "ff0d0a" "00");
}

// 4 MiB of random bytes across both streams arrive complete and in order.
TEST(RelayTest, PassesALargeRandomPayloadIntact)
{
    const std::size_t size = support::underWine() ? 128u << 10 : 4u << 20; // Wine moves ~15 KiB/s byte by byte
    const support::Result result =
        support::run(support::child({"random", "20261222", std::to_string(size)}));
    expectOutputEnded(result);
    ASSERT_EQ(result.output.size(), size);
    EXPECT_TRUE(result.output == payload::expected(20261222, size)) << "the payload arrived changed";
}

// The pipe ends only when every holder of its write end has closed it: a
// grandchild that inherited it keeps the relay going until its output is in.
TEST(RelayTest, WaitsForAGrandchildHoldingThePipe)
{
    const support::Result result = support::run(
        support::child({"text", "child;", "spawn", "sleep", "300", "text", "grandchild"}));
    expectOutputEnded(result);
    EXPECT_EQ(result.output, "child;grandchild");
}

// The child holds the relay pipe as its standard output and standard error
// and nothing else of the run: not the pipe's read end, not the channel.
TEST(RelayTest, ChildHoldsOnlyItsStandardStreams)
{
    const support::Result result = support::run(support::child({"handles"}));
    expectOutputEnded(result);
#ifdef _WIN32
    EXPECT_EQ(result.output, "pipes 0\n");
#else
    EXPECT_EQ(result.output, "fds 0 1 2\n");
#endif
}

// A background process that the child starts with streams of its own (a
// daemon, "server >/dev/null 2>&1 &") does not keep the run open.
TEST(RelayTest, DetachedBackgroundProcessDoesNotHoldTheRun)
{
    const auto start = std::chrono::steady_clock::now();
    const support::Result result = support::run(support::child({"text", "started", "spawn-detached", "sleep", "5000"}));
    expectOutputEnded(result);
    EXPECT_EQ(result.output, "started");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
        << "the run waited for the background process";
}

// A parent that closes its end early: the relay goes on reading and dropping
// the child's output, and the child runs to its end unharmed.
TEST(RelayTest, KeepsDrainingTheChildAfterTheReaderHasGone)
{
    const std::filesystem::path done = support::scratchFile("done");
    // Far more than the pipes hold, so that a relay that stopped reading would hold the child.
    const std::string size = support::underWine() ? "131072" : "1048576";
    relay::Options options = support::child({"text", "first", "random", "7", size, "touch", done.string()});
    relay::Run run(options);
    run.closeOutput();
    const relay::Outcome outcome = run.wait([](std::string_view) {});
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_TRUE(std::filesystem::exists(done)) << "the child did not run to its end";
    std::filesystem::remove(done);
}

// The bytes reach the parent as the child writes them, not at the end.
TEST(RelayTest, DeliversEachByteAtOnce)
{
    relay::Options options = support::child({"echo"});
    options.input = relay::Input::pipe;
    relay::Run run(options);
    std::string output;
    for (const char byte : std::string("ping")) {
        run.writeInput(std::string(1, byte));
        const std::size_t want = output.size() + 1;
        ASSERT_TRUE(support::within(std::chrono::seconds(10), [&] {
            run.pump([&](std::string_view bytes) { output.append(bytes); }, std::chrono::milliseconds(50));
            return output.size() >= want;
        })) << "byte " << byte << " did not arrive";
    }
    run.closeInput();
    const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
    EXPECT_EQ(output, "ping");
}

// With gathering, a stream of single bytes is handed on in a few large
// pieces, none lost, and the end of the run is not held back.
TEST(RelayTest, GatherHandsOnBurstsInFewPieces)
{
    const int bytes = 300;
    for (const auto gather : {std::chrono::microseconds(0), std::chrono::microseconds(100000)}) {
        relay::Options options = support::child({"tick", "1", std::to_string(bytes)});
        options.gather = gather;
        const auto started = std::chrono::steady_clock::now();
        relay::Run run(options);
        std::string output;
        int pieces = 0;
        const relay::Outcome outcome = run.wait([&](std::string_view piece) {
            output.append(piece);
            ++pieces;
        });
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome.ending(), Ending::outputEnded) << outcome.describe();
        EXPECT_EQ(output, std::string(static_cast<std::size_t>(bytes), '.'));
        if (gather.count() == 0) {
            EXPECT_GT(pieces, 20) << "without gathering each byte should come as it arrives";
        } else {
            // Every piece but the last waited the gather time for more: the
            // run's length bounds the count, however slowly the child ticked.
            const auto bound = static_cast<int>(took / gather) + 2;
            EXPECT_LE(pieces, bound) << "a byte per millisecond, gathered for 100 ms at a time, over "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
    }
}

// The relay's splitting gives the child the words that were quoted, and a
// carriage return before the line feed stays on the last word.
TEST(RelayTest, ChildGetsTheQuotedWords)
{
    const std::vector<std::string> words = {"plain", "two words", "", "quote\"d", "back\\slash\\", "tab\there"};
    relay::Options options = support::child({"args"});
    for (const std::string& word : words) {
        options.commandLine += " " + relay::quoteWord(word);
    }
    options.commandLine += " cr\r";
    const support::Result result = support::run(options);
    expectOutputEnded(result);
    std::string expected;
    for (const std::string& word : words) {
        expected += "[" + word + "]\n";
    }
    EXPECT_EQ(result.output, expected + "[cr\r]\n");
}

struct HandleText {
    const char* name;
    const char* before;
    const char* after;
    bool wrapped; // plus 2 to the power 32
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HandleText& c, std::ostream* out)
{
    *out << c.name;
}

class HandleArgumentTest : public ::testing::TestWithParam<HandleText> {};

// The channel is found under the number the argument reads as.
TEST_P(HandleArgumentTest, FindsTheChannelUnderTheNumberRead)
{
    relay::Options options = support::child({"text", "found"});
    const HandleText text = GetParam();
    options.arguments = [text](const std::string& mapping, const std::string& channel) {
        const std::string number = text.wrapped ? std::to_string(std::stoull(channel) + (1ull << 32)) : channel;
        return std::vector<std::string>{mapping, text.before + number + text.after};
    };
    const support::Result result = support::run(options);
    expectOutputEnded(result);
    EXPECT_EQ(result.output, "found");
}

INSTANTIATE_TEST_SUITE_P(Texts, HandleArgumentTest,
                         ::testing::Values(HandleText{"Plain", "", "", false},
                                           HandleText{"BlankBefore", " ", "", false},
                                           HandleText{"WhiteSpaceBefore", "\t\n\v\f\r ", "", false},
                                           HandleText{"LettersBehind", "", "abc", false},
                                           HandleText{"Sign", "+", "", false},
                                           HandleText{"Wrapped", "", "", true}),
                         [](const auto& test) { return std::string(test.param.name); });

#ifndef _WIN32
// The channel may sit under any number the parent chooses.
TEST(RelayTest, FindsTheChannelUnderAChosenNumber)
{
    relay::Options options = support::child({"text", "found"});
    options.channelNumber = 12;
    options.arguments = [](const std::string& mapping, const std::string& channel) {
        EXPECT_EQ(channel, "12");
        return std::vector<std::string>{mapping, " 12abc"};
    };
    const support::Result result = support::run(options);
    expectOutputEnded(result);
    EXPECT_EQ(result.output, "found");
}
#endif

// A handle argument that names no channel makes every write fail; the run
// still goes on to the child's end, and then says that the child's bytes were
// lost (status 0xFC, exit code 0xFFFFFFFF). The relay never writes to that number, not
// even once a handle of its own (the block's, the pipe's, one it opens later)
// has come to carry it: a parent that forgot to pass descriptor 3 and said "3"
// would otherwise have the child's "abx" written into its block, and the run
// abort itself.
TEST(RelayTest, RunsToItsEndWhenTheHandleNamesNoChannel)
{
#ifdef _WIN32
    const std::vector<std::string> texts = {"65532", "-5"};
#else
    const std::vector<std::string> texts = {"3", "4", "5", "6", "999", "-5"};
#endif
    for (const std::string& text : texts) {
        relay::Options options = support::child({"text", "abx"});
        options.channelNumber = 40; // so that the low numbers are free in the relay
        options.arguments = [text](const std::string& mapping, const std::string&) {
            return std::vector<std::string>{mapping, text};
        };
        const support::Result result = support::run(options);
        EXPECT_EQ(result.outcome.ending(), Ending::channelFailed) << text << ": " << result.outcome.describe();
        EXPECT_EQ(result.outcome.exitCode, relay::relayFailureExitCode) << text;
        EXPECT_EQ(result.outcome.commandExitCode, 0u) << text << ": the child ran to its end";
        EXPECT_EQ(result.outcome.marker, relay::markerAttached) << text;
        EXPECT_FALSE(result.outcome.zeroByte) << text;
        EXPECT_EQ(result.output, "") << text;
    }
}

// Once the child is started, the relay keeps no handle of the child's
// standard input: a child that closes it shows the parent a broken pipe while
// the run still lasts, instead of a reader that never reads.
TEST(RelayTest, ChildClosingItsInputBreaksTheParentsWrites)
{
    relay::Options options = support::child({"close-stdin", "text", "closed", "sleep", "20000"});
    options.input = relay::Input::pipe;
    relay::Run run(options);
    std::string output;
    const auto collect = [&](std::string_view bytes) { output.append(bytes); };
    ASSERT_TRUE(support::within(std::chrono::seconds(20), [&] {
        run.pump(collect, std::chrono::milliseconds(20));
        return output == "closed";
    }));
    bool broken = false;
    const bool failed = support::within(std::chrono::seconds(5), [&] {
        try {
            run.writeInput("more");
            EXPECT_FALSE(run.pump(collect, std::chrono::milliseconds(10))) << "the run ended early";
        } catch (const relay::Error&) {
            broken = true;
        }
        return broken;
    });
    EXPECT_TRUE(failed) << "the writes went on, " << run.pendingInput() << " bytes queued";
    run.requestAbort();
    const relay::Outcome outcome = run.wait(collect);
    EXPECT_EQ(outcome.ending(), Ending::aborted) << outcome.describe();
}

#ifndef _WIN32
// The child leads a process group of its own and starts with every signal at
// its default action and none blocked, whatever the relay set for itself.
TEST(RelayTest, StartsTheChildInItsOwnGroupWithDefaultSignals)
{
    const support::Result result = support::run(support::child({"pid", "signals"}));
    expectOutputEnded(result);
    const std::string pid = result.output.substr(4, result.output.find('\n') - 4);
    EXPECT_EQ(result.output, "pid " + pid + "\npgid " + pid + "\nSIGINT default\nSIGPIPE default\nmask empty\n");
}

// A relay started with its standard descriptors closed still works: nothing
// of its own lands where the null handle or a standard stream would be.
TEST(RelayTest, WorksWithStandardDescriptorsClosed)
{
    relay::Options options = support::child({"text", "ok", "err", "21"});
    options.input = relay::Input::closed;
    options.closeRelayOutputs = true;
    const support::Result result = support::run(options);
    expectOutputEnded(result);
    EXPECT_EQ(result.output, "ok!");
}

// The shared-memory object is the parent's alone, and gone once the run is over.
TEST(RelayTest, ControlBlockIsPrivateAndRemoved)
{
    relay::Run run(support::child({"sleep", "200"}));
    const std::string path = "/dev/shm" + run.mappingName();
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) { // it may already be unlinked once the relay attached
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    run.wait([](std::string_view) {});
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A block that the test makes itself, with a mode and an owner of its
// choosing; the relay is given its name in place of the library's block.
struct BlockCase {
    const char* name;
    mode_t mode;
    bool anotherOwner; // chowned to uid 65534 (only root can)
    bool taken;
};

void PrintTo(const BlockCase& c, std::ostream* out)
{
    *out << c.name;
}

class BlockOwnerTest : public ::testing::TestWithParam<BlockCase> {};

// Whoever can write the block can write the command the relay runs, as the
// relay's user: a block of another user, or one that its group or others
// may write, is refused before anything runs, as one that cannot be opened
// is (no marker, no status, no zero byte, exit code 255).
TEST_P(BlockOwnerTest, OnlyAnOwnerOnlyBlockOfTheRelaysUserIsTaken)
{
    const BlockCase& c = GetParam();
    if (c.anotherOwner && geteuid() != 0) {
        GTEST_SKIP() << "only root can give a block to another user";
    }
    const std::filesystem::path mark = support::scratchFile("ran");
    const std::string bytes =
        support::block(relay::quoteCommandLine({support::childPath(), "touch", mark.string()}) + "\n");
    const std::string name = "/relay-" + std::to_string(getpid()) + "-owner-test";
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    void* view = MAP_FAILED;
    const bool made = ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && fchmod(fd, c.mode) == 0 &&
                      (!c.anotherOwner || fchown(fd, 65534, 65534) == 0) &&
                      (view = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) != MAP_FAILED;
    const int error = errno;
    close(fd);
    if (!made) {
        shm_unlink(name.c_str());
        FAIL() << "the block: " << std::strerror(error);
    }
    std::memcpy(view, bytes.data(), bytes.size());
    relay::Options options = support::child({"text", "not this block"});
    options.arguments = [name](const std::string&, const std::string& channel) {
        return std::vector<std::string>{name, channel};
    };
    const support::Result result = support::run(options);
    const std::string after(static_cast<const char*>(view), bytes.size());
    munmap(view, bytes.size());
    shm_unlink(name.c_str());
    const bool ran = std::filesystem::exists(mark);
    std::filesystem::remove(mark);
    if (c.taken) {
        EXPECT_EQ(result.outcome.exitCode, std::optional<std::uint32_t>(0u)) << result.outcome.describe();
        EXPECT_EQ(static_cast<unsigned char>(after[0]), RELAY_STATUS_OUTPUT_ENDED);
        EXPECT_EQ(static_cast<unsigned char>(after[1]), RELAY_MARKER_ATTACHED);
        EXPECT_TRUE(ran) << "the command did not run";
    } else {
        EXPECT_EQ(result.outcome.exitCode, std::optional<std::uint32_t>(255u)) << result.outcome.describe();
        EXPECT_EQ(support::hex(after), support::hex(bytes)) << "the relay wrote into the block";
        EXPECT_FALSE(result.outcome.zeroByte);
        EXPECT_EQ(result.output, "");
        EXPECT_FALSE(ran) << "the command ran";
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockOwnerTest,
                         ::testing::Values(BlockCase{"OwnerOnly", 0600, false, true},
                                           BlockCase{"ReadableByAll", 0644, false, true},
                                           BlockCase{"WritableByAll", 0666, false, false},
                                           BlockCase{"WritableByTheGroup", 0620, false, false},
                                           BlockCase{"WritableByOthers", 0602, false, false},
                                           BlockCase{"OfAnotherUser", 0600, true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// A parent, or any process of the same user, that shrinks the block under
// the relay makes its next look at the block fault (SIGBUS): the watch's look
// at the abort byte, here. The run ends as a failure, never as a relay
// killed with its command running on: the command's group is ended first,
// the channel gets its closing zero byte, and the exit code is the
// failure's. No status can be stored: the block is gone.
TEST(RelayTest, ABlockThatShrinksEndsTheRunAndItsCommand)
{
    // The command and a copy of it in its group, each saying its pid, then
    // sleeping on.
    const std::vector<std::string> operations{"fork", "pid", "sleep", "30000"};
    const support::OwnBlock own("/relay-" + std::to_string(getpid()) + "-shrinks",
                                support::block(support::child(operations).commandLine + "\n"));
    ASSERT_FALSE(own.name().empty());
    relay::Run run(own.options(support::child({"text", "not this block"})));
    std::string output;
    const auto collect = [&](std::string_view bytes) { output.append(bytes); };
    // The relay has attached (its marker) and started the command (both pids
    // in), so the command would run on.
    ASSERT_TRUE(support::within(std::chrono::seconds(20), [&] {
        run.pump(collect, std::chrono::milliseconds(20));
        return static_cast<unsigned char>(own.bytes()[1]) == RELAY_MARKER_ATTACHED &&
               std::count(output.begin(), output.end(), '\n') == 2;
    })) << output;
    std::vector<long> pids;
    for (std::size_t at = output.find("pid "); at != std::string::npos; at = output.find("pid ", at + 1)) {
        pids.push_back(std::stol(output.substr(at + 4)));
    }
    ASSERT_EQ(pids.size(), 2u) << output;
    // From here on the test's own view of the block faults as well.
    ASSERT_EQ(ftruncate(own.descriptor(), 0), 0) << std::strerror(errno);
    const relay::Outcome outcome = run.wait(collect);
    EXPECT_EQ(outcome.signal, std::nullopt) << "the relay died of the fault";
    EXPECT_EQ(outcome.exitCode, std::optional<std::uint32_t>(255u));
    EXPECT_TRUE(outcome.zeroByte) << outcome.describe();
    const bool gone = support::within(std::chrono::seconds(5), [&] {
        return !support::processExists(pids[0]) && !support::processExists(pids[1]);
    });
    EXPECT_TRUE(gone) << "the command's group runs on";
    for (const long pid : pids) {
        support::killProcess(pid);
    }
}

// An executable text without a "#!" line runs through /bin/sh, as execvp,
// env, timeout and the shells run it, by its path or found on PATH, with its
// words.
TEST(RelayTest, AScriptWithoutAnInterpreterLineRunsThroughTheShell)
{
    const std::filesystem::path directory = support::scratchFile("bin");
    std::filesystem::create_directories(directory);
    const std::filesystem::path script = directory / "no-line.sh";
    std::FILE* file = std::fopen(script.string().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("printf 'ran %s|%s\\n' \"$1\" \"$2\"\n", file);
    std::fclose(file);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    for (const bool onThePath : {false, true}) {
        SCOPED_TRACE(onThePath ? "found on PATH" : "by its path");
        relay::Options options;
        options.relay = support::relayPath();
        options.commandLine =
            relay::quoteCommandLine({onThePath ? script.filename().string() : script.string(), "a b", "c"});
        if (onThePath) {
            options.environment = std::vector<std::string>{"PATH=/nonexistent:" + directory.string() + ":/usr/bin:/bin"};
        }
        const support::Result result = support::run(options);
        expectOutputEnded(result);
        EXPECT_EQ(result.output, "ran a b|c\n");
    }
    std::filesystem::remove_all(directory);
}
#endif

} // namespace

namespace {

// The relay's start-up takes its arguments as they stand: a "*" in the
// mapping name is not expanded into the names of files that match it.
TEST(RelayTest, ExpandsNoWildcardsInItsArguments)
{
    const std::string tag = "relay-wild-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::filesystem::path decoy = std::filesystem::current_path() / (tag + "-decoy");
    std::FILE* file = std::fopen(decoy.string().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    relay::Options options = support::child({"text", "taken as it stands"});
#ifdef _WIN32
    options.mappingName = tag + "-*";
#else
    options.mappingName = "/" + tag + "-*";
#endif
    const support::Result result = support::run(options);
    std::filesystem::remove(decoy);
    expectOutputEnded(result);
    EXPECT_EQ(result.output, "taken as it stands");
}

} // namespace
