// quoteCommandLine against cmd.exe: words that hold its special characters
// are quoted, and where cmd reads the line (cmd itself, a batch file), a
// word that quoting cannot protect from it is refused.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct QuoteCase {
    const char* name;
    std::vector<std::string> words;
    std::string line; // empty: refused
    std::string named; // what the refusal names
};

void PrintTo(const QuoteCase& c, std::ostream* out)
{
    *out << c.name;
}

class ParentQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ParentQuoteTest, QuotesOrRefuses)
{
    const QuoteCase& c = GetParam();
    if (!c.line.empty()) {
        EXPECT_EQ(relay::quoteCommandLine(c.words), c.line);
        return;
    }
    try {
        const std::string line = relay::quoteCommandLine(c.words);
        FAIL() << "quoted as " << line;
    } catch (const relay::Error& error) {
        EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParentQuoteTest,
    ::testing::Values(
        QuoteCase{"PlainStaysPlain", {"prog", "a-b_c.txt", "C:\\dir\\x"}, "prog a-b_c.txt C:\\dir\\x", ""},
        QuoteCase{"Blank", {"prog", "two words"}, "prog \"two words\"", ""},
        QuoteCase{"Ampersand", {"cmd", "/c", "prog", "R&D.txt"}, "cmd /c prog \"R&D.txt\"", ""},
        QuoteCase{"EveryCmdSpecial", {"prog", "a|b", "<in", ">out", "(x)", "a^b"},
                  "prog \"a|b\" \"<in\" \">out\" \"(x)\" \"a^b\"", ""},
        QuoteCase{"QuoteForAnOrdinaryProgram", {"prog", "a\"&calc"}, "prog \"a\\\"&calc\"", ""},
        QuoteCase{"PercentForAnOrdinaryProgram", {"prog", "100%", "hi!"}, "prog 100% hi!", ""},
        QuoteCase{"QuoteForCmd", {"cmd", "/c", "echo", "a\"&calc"}, "", "a\"&calc"},
        QuoteCase{"QuoteAloneForCmd", {"C:\\Windows\\System32\\CMD.EXE", "/c", "echo", "say \"hi\""}, "", "say \"hi\""},
        QuoteCase{"PercentForABatchFile", {"build.bat", "100%"}, "", "100%"},
        QuoteCase{"ExclamationForACmdFile", {"C:\\tools\\x.CMD", "hi!"}, "", "hi!"},
        QuoteCase{"CarriageReturnForCmd", {"cmd.exe", "/c", "echo", "a\rb"}, "", "a\\rb"},
        QuoteCase{"SpecialsForABatchFileAreQuoted", {"run.bat", "R&D", "x|y"}, "run.bat \"R&D\" \"x|y\"", ""}),
    [](const auto& test) { return std::string(test.param.name); });

#ifdef _WIN32
// Through cmd /c for real: the quoted words reach the program, and nothing
// after an "&" runs as a command of its own.
TEST(ParentQuoteThroughCmdTest, SpecialCharactersReachTheProgram)
{
    std::string child = support::childPath();
    std::replace(child.begin(), child.end(), '/', '\\');
    relay::Options options;
    options.relay = support::relayPath();
    options.commandLine = relay::quoteCommandLine({"cmd", "/c", child, "args", "R&D.txt", "x|y", "(a)"});
    const support::Result result = support::run(options);
    EXPECT_EQ(result.outcome.ending(), relay::Ending::outputEnded) << result.outcome.describe();
    EXPECT_EQ(result.output, "[R&D.txt]\n[x|y]\n[(a)]\n");
}
#endif

} // namespace
