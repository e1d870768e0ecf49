// The relay's pure routines, each over a table of cases.
#include "control_block.h"
#include "relay.h"
#include "relay/parent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct CopyCase {
    const char* name;
    std::string view;
    bool copied;
    std::string commandLine;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CopyCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string repeat(std::size_t count)
{
    return std::string(count, 'a');
}

class CopyCommandTextTest : public ::testing::TestWithParam<CopyCase> {};

// The text up to the first line feed is copied and ended by a zero byte; a
// text without a line feed in the view, or too long for the buffer, is refused.
// The checksum that the record's check begins with is that of the copy.
TEST_P(CopyCommandTextTest, CopiesUpToTheLineFeedWithinBounds)
{
    const CopyCase& c = GetParam();
    char buffer[RELAY_COMMAND_BUFFER_SIZE + 16];
    std::memset(buffer, '#', sizeof buffer);
    std::vector<BYTE> view(c.view.begin(), c.view.end());
    CommandText text;
    const BOOL copied = CopyCommandText(view.data(), view.size(), buffer, RELAY_COMMAND_BUFFER_SIZE, &text);
    EXPECT_EQ(copied != FALSE, c.copied);
    EXPECT_EQ(text.lineFeed != FALSE, c.copied);
    if (c.copied) {
        EXPECT_EQ(std::string(buffer, c.commandLine.size() + 1), c.commandLine + std::string(1, '\0'));
        EXPECT_EQ(text.length, c.commandLine.size());
        const std::string withLineFeed = c.commandLine + "\n";
        EXPECT_EQ(text.checksum, RelayChecksum(0, reinterpret_cast<const unsigned char*>(withLineFeed.data()),
                                               static_cast<unsigned long>(withLineFeed.size())));
    }
    for (std::size_t i = RELAY_COMMAND_BUFFER_SIZE; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], '#') << "wrote beyond the buffer at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyCommandTextTest,
    ::testing::Values(
        CopyCase{"Plain", std::string("\0\0\0run this\nrest", 17), true, "run this"},
        CopyCase{"FirstLineFeedEnds", std::string("\0\0\0a\nb\n", 7), true, "a"},
        CopyCase{"EmptyText", std::string("\0\0\0\n", 4), true, ""},
        CopyCase{"CarriageReturnKept", std::string("\0\0\0a b\r\n", 8), true, "a b\r"},
        CopyCase{"ZeroByteCopiedLikeAnyOther", std::string("\0\0\0a\0b\n", 7), true, std::string("a\0b", 3)},
        CopyCase{"HighBytesUnchanged", std::string("\0\0\0\xE9\xFF\n", 6), true, "\xE9\xFF"},
        CopyCase{"NoLineFeedInView", std::string("\0\0\0abc", 6), false, ""},
        CopyCase{"OnlyTheFixedBytes", std::string("\0\0\0", 3), false, ""},
        CopyCase{"TwoBytes", std::string("\0\0", 2), false, ""},
        CopyCase{"OneByte", std::string("\0", 1), false, ""},
        CopyCase{"EmptyView", std::string(), false, ""},
        CopyCase{"LongestThatFits", std::string("\0\0\0", 3) + repeat(1999) + "\n", true, repeat(1999)},
        CopyCase{"OneTooLong", std::string("\0\0\0", 3) + repeat(2000) + "\n", false, ""},
        CopyCase{"FarTooLongWithoutLineFeed", std::string("\0\0\0", 3) + repeat(5000), false, ""}),
    [](const auto& test) { return std::string(test.param.name); });

struct HandleCase {
    const char* text;
    LONG value;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HandleCase& c, std::ostream* out)
{
    *out << '"' << c.text << '"';
}

class ReadHandleArgumentTest : public ::testing::TestWithParam<HandleCase> {};

// The argument reads as atoi reads it, with a defined wrap modulo 2^32.
TEST_P(ReadHandleArgumentTest, ReadsLikeAtoiWithADefinedWrap)
{
    EXPECT_EQ(ReadHandleArgument(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHandleArgumentTest,
                         ::testing::Values(HandleCase{"12", 12}, HandleCase{" 12", 12}, HandleCase{"12abc", 12},
                                           HandleCase{"\t\n\v\f\r 12", 12}, HandleCase{"+12", 12},
                                           HandleCase{"-12", -12}, HandleCase{"0", 0}, HandleCase{"", 0},
                                           HandleCase{"abc", 0}, HandleCase{"0x1C", 0}, HandleCase{"010", 10},
                                           HandleCase{"+-1", 0}, HandleCase{"- 1", 0}, HandleCase{"1 2", 1},
                                           HandleCase{"2147483647", 2147483647},
                                           HandleCase{"2147483648", -2147483647 - 1},
                                           HandleCase{"4294967295", -1}, HandleCase{"4294967296", 0},
                                           HandleCase{"4294967308", 12}, HandleCase{"-4294967308", -12},
                                           HandleCase{"99999999999999999999", 1661992959}));

#ifndef _WIN32
struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.line;
}

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

std::vector<std::string> split(const std::string& line)
{
    std::vector<char> text(line.size() + 1);
    std::vector<char*> words(line.size() / 2 + 2);
    const int count = SplitCommandLine(line.c_str(), text.data(), words.data(), static_cast<int>(words.size()) - 1);
    return std::vector<std::string>(words.begin(), words.begin() + count);
}

// A command line splits into words by the Windows start-up's rules.
TEST_P(SplitCommandLineTest, SplitsByTheWindowsRules)
{
    EXPECT_EQ(split(GetParam().line), GetParam().words) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    ::testing::Values(SplitCase{"", {}}, SplitCase{" \t ", {}}, SplitCase{"a b\tc", {"a", "b", "c"}},
                      SplitCase{"  a   b  ", {"a", "b"}}, SplitCase{"\"a b\" c", {"a b", "c"}},
                      SplitCase{"a\"b c\"d", {"ab cd"}}, SplitCase{"\"\"", {""}}, SplitCase{"a \"\" b", {"a", "", "b"}},
                      SplitCase{"a\\b", {"a\\b"}}, SplitCase{"a\\\\b", {"a\\\\b"}}, SplitCase{"\\\"a", {"\"a"}},
                      SplitCase{"\\\\\"a b\"", {"\\a b"}}, SplitCase{"\\\\\\\"a", {"\\\"a"}},
                      SplitCase{"\"a\"\"b\"", {"a\"b"}}, SplitCase{"\"a\"\"b c\"", {"a\"b", "c"}},
                      SplitCase{"\"unterminated b", {"unterminated b"}}, SplitCase{"a\rb\n", {"a\rb\n"}},
                      SplitCase{"trailing\\", {"trailing\\"}}));

// Quoting words and splitting the line gives back the same words.
TEST(QuoteCommandLineTest, SplittingGivesBackTheQuotedWords)
{
    const std::vector<std::vector<std::string>> cases = {
        {"plain"},
        {"two words", "and\ttab"},
        {""},
        {"", "", "x"},
        {"quote\"inside"},
        {"\"", "\"\"", "\\\""},
        {"back\\slash", "trailing\\", "trailing\\\\", "both \\"},
        {"\\\\\"mix\\ \"", "a\\\"b"},
        {"\r", "\xE9t\xE9"},
    };
    for (const auto& words : cases) {
        const std::string line = relay::quoteCommandLine(words);
        EXPECT_EQ(split(line), words) << line;
    }
}
#endif

#if defined(_WIN32) && !defined(_WIN64)
// The structures the relay hands the system have their 32-bit Windows sizes.
TEST(PlatformTest, StructuresHaveTheirWin32Sizes)
{
    EXPECT_EQ(sizeof(STARTUPINFOA), 68u);
    EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), 12u);
    EXPECT_EQ(sizeof(PROCESS_INFORMATION), 16u);
}
#endif

// Words that a command line cannot carry are refused with a reason.
TEST(QuoteCommandLineTest, RefusesWordsThatCannotBeCarried)
{
    EXPECT_THROW(relay::quoteCommandLine({"a\nb"}), relay::Error);
    EXPECT_THROW(relay::quoteCommandLine({std::string("a\0b", 3)}), relay::Error);
}

} // namespace
