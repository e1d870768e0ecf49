// Every way a run of the real relay can end: the status and marker it leaves,
// whether the closing zero byte goes out, and its exit code.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using relay::Ending;

const std::uint8_t untouchedStatus = 0xFF; // what the library's block starts with
const std::uint8_t untouchedMarker = 0x00;

void expectUntouchedFailure(const support::Result& result)
{
    EXPECT_EQ(result.outcome.ending(), Ending::notAttached) << result.outcome.describe();
    EXPECT_EQ(result.outcome.exitCode, relay::relayFailureExitCode);
    EXPECT_FALSE(result.outcome.zeroByte);
    EXPECT_EQ(result.output, "");
}

class ArgumentCountTest : public ::testing::TestWithParam<int> {};

// Without exactly two arguments the relay fails at once and touches nothing.
TEST_P(ArgumentCountTest, FailsWithoutTouchingTheBlock)
{
    relay::Options options = support::child({"text", "never"});
    const int count = GetParam();
    options.arguments = [count](const std::string& mapping, const std::string& channel) {
        std::vector<std::string> all{mapping, channel, channel};
        all.resize(static_cast<std::size_t>(count));
        return all;
    };
    const support::Result result = support::run(options);
    expectUntouchedFailure(result);
    EXPECT_EQ(result.outcome.status, untouchedStatus);
    EXPECT_EQ(result.outcome.marker, untouchedMarker);
}

INSTANTIATE_TEST_SUITE_P(Counts, ArgumentCountTest, ::testing::Values(0, 1, 3));

// A mapping object that does not exist ends the relay before it attaches.
TEST(EndingTest, MappingNotOpened)
{
    relay::Options options = support::child({"text", "never"});
    options.arguments = [](const std::string& mapping, const std::string& channel) {
        return std::vector<std::string>{mapping + "-missing", channel};
    };
    const support::Result result = support::run(options);
    expectUntouchedFailure(result);
    EXPECT_EQ(result.outcome.status, untouchedStatus);
    EXPECT_EQ(result.outcome.marker, untouchedMarker);
}

// An object that cannot be mapped ends the relay before it attaches.
TEST(EndingTest, ViewNotMapped)
{
    relay::Options options = support::child({"text", "never"});
#ifdef _WIN32
    // Windows makes no empty mapping object; a read-only one opens, but its
    // view cannot be mapped for writing.
    if (support::underWine()) {
        GTEST_SKIP() << "Wine maps a read-only section for writing, so no view fails to map there";
    }
    const std::string readOnly = "relay-read-only-" + std::to_string(GetCurrentProcessId());
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, readOnly.c_str());
    ASSERT_NE(mapping, nullptr);
    options.arguments = [readOnly](const std::string&, const std::string& channel) {
        return std::vector<std::string>{readOnly, channel};
    };
    const support::Result result = support::run(options);
    CloseHandle(mapping);
    expectUntouchedFailure(result);
    EXPECT_EQ(result.outcome.status, untouchedStatus);
    EXPECT_EQ(result.outcome.marker, untouchedMarker);
#else
    options.controlBlock = ""; // an empty object
    expectUntouchedFailure(support::run(options));
#endif
}

class ZeroHandleTest : public ::testing::TestWithParam<std::string> {};

// A handle argument that reads as 0 is the one refused: status 0xFC, and no
// zero byte since there is no channel.
TEST_P(ZeroHandleTest, RefusedWithChannelFailed)
{
    relay::Options options = support::child({"text", "never"});
    const std::string argument = GetParam();
    options.arguments = [argument](const std::string& mapping, const std::string&) {
        return std::vector<std::string>{mapping, argument};
    };
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::channelFailed) << result.outcome.describe();
    EXPECT_EQ(result.outcome.marker, relay::markerAttached);
    EXPECT_EQ(result.outcome.status, relay::status::channelFailed);
    EXPECT_EQ(result.outcome.exitCode, relay::relayFailureExitCode);
    EXPECT_FALSE(result.outcome.zeroByte);
    EXPECT_EQ(result.output, "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, ZeroHandleTest, ::testing::Values("0", "abc", "", "-0", "0x0C", "4294967296"));

#ifndef _WIN32
// With no descriptor left for the relay pipe, the run ends with status 0xFC
// and the channel still gets its zero byte.
TEST(EndingTest, RelayPipeNotCreated)
{
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    }
    relay::Options options = support::child({"text", "never"});
    const std::string relayPath = options.relay.string();
    options.relay = "/usr/bin/prlimit";
    // Descriptors 0 to 3 and the mapping's take the five allowed.
    options.arguments = [relayPath](const std::string& mapping, const std::string& channel) {
        return std::vector<std::string>{"--nofile=5:5", relayPath, mapping, channel};
    };
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::channelFailed) << result.outcome.describe();
    EXPECT_EQ(result.outcome.marker, relay::markerAttached);
    EXPECT_EQ(result.outcome.status, relay::status::channelFailed);
    EXPECT_TRUE(result.outcome.zeroByte);
    EXPECT_EQ(result.output, "");
}
#endif

struct LaunchCase {
    const char* name;
    std::string text; // the block's command text, line feed included where there is one
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LaunchCase& c, std::ostream* out)
{
    *out << c.name;
}

class LaunchFailureTest : public ::testing::TestWithParam<LaunchCase> {};

// A command line that cannot be started, or that the relay will not run as
// it stands, ends with status 0xFD and the zero byte alone on the channel.
TEST_P(LaunchFailureTest, EndsWithLaunchFailed)
{
    relay::Options options;
    options.relay = support::relayPath();
    options.controlBlock = support::block(GetParam().text);
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::launchFailed) << result.outcome.describe();
    EXPECT_EQ(result.outcome.marker, relay::markerAttached);
    EXPECT_EQ(result.outcome.status, relay::status::launchFailed);
    EXPECT_EQ(result.outcome.exitCode, relay::relayFailureExitCode);
    EXPECT_TRUE(result.outcome.zeroByte);
    EXPECT_EQ(result.output, "");
}

std::string childLine(const std::string& rest)
{
    return relay::quoteCommandLine({support::childPath()}) + " " + rest;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFailureTest,
    ::testing::Values(LaunchCase{"NoSuchProgram", "relay-test-no-such-program --flag\n"},
                      LaunchCase{"NoSuchPath", "/nonexistent/relay-test-child\n"},
                      LaunchCase{"EmptyCommandLine", "\n"},
                      LaunchCase{"BlanksOnly", " \t \n"},
                      LaunchCase{"NotExecutable", "" RELAY_SOURCE_DIR "/README.md\n"},
                      LaunchCase{"NoLineFeed", "text never"},
                      LaunchCase{"TooLongForTheBuffer", std::string(2000, 'a') + "\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// A command line of 1999 bytes, the most the buffer holds, still runs.
TEST(EndingTest, LongestCommandLineRuns)
{
    std::string line = childLine("text ok pad ");
    line += std::string(relay::maxOriginalCommandLine - line.size(), 'p');
    ASSERT_EQ(line.size(), 1999u);
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = line;
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "ok");
}

// A child that writes nothing: the channel gets the zero byte alone, status 0x00.
TEST(EndingTest, OutputEndedWithNothingWritten)
{
    const support::Result result = support::run(support::child({"exit", "3"}));
    EXPECT_EQ(result.outcome.ending(), Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.outcome.marker, relay::markerAttached);
    EXPECT_EQ(result.outcome.status, relay::status::outputEnded);
    EXPECT_EQ(result.outcome.exitCode, 0u);
    EXPECT_TRUE(result.outcome.zeroByte);
    EXPECT_EQ(result.output, "");
}

} // namespace
