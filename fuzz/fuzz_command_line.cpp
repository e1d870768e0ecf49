// The command-line splitting takes any line without harm, and quoting any
// words, then splitting the line, gives back the same words. The one refusal
// allowed is a word that cmd.exe cannot take, for a program that cmd reads.
#include "relay/parent.h"
#include "relay_platform.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

// cmd itself or a batch file, by the last part of its path, as the quoting
// tells them.
static bool ReadByCmd(std::string program)
{
    const std::size_t slash = program.find_last_of("/\\:");
    if (slash != std::string::npos) {
        program.erase(0, slash + 1);
    }
    for (char& c : program) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (!program.empty() && (program.back() == ' ' || program.back() == '.')) {
        program.pop_back(); // as Windows takes a file name
    }
    const auto endsWith = [&](const char* suffix) {
        const std::string tail(suffix);
        return program.size() >= tail.size() && program.compare(program.size() - tail.size(), tail.size(), tail) == 0;
    };
    return program == "cmd" || program == "cmd.exe" || endsWith(".bat") || endsWith(".cmd");
}

static std::vector<std::string> Split(const std::string& line)
{
    std::vector<char> text(line.size() + 1);
    std::vector<char*> words(line.size() / 2 + 2);
    const int count = SplitCommandLine(line.c_str(), text.data(), words.data(), static_cast<int>(words.size()) - 1);
    if (count < 0) {
        std::abort(); // a line of N bytes never holds more than N / 2 + 1 words
    }
    return std::vector<std::string>(words.begin(), words.begin() + count);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    // Any line: split as it stands, up to its first zero byte.
    Split(input.substr(0, input.find('\0')));

    // Words: the input cut at its zero bytes, line feeds left out (a command
    // line cannot carry them).
    std::vector<std::string> words(1);
    for (const char c : input) {
        if (c == '\0') {
            words.emplace_back();
        } else if (c != '\n') {
            words.back() += c;
        }
    }
    std::string line;
    try {
        line = relay::quoteCommandLine(words);
    } catch (const relay::Error&) {
        if (!ReadByCmd(words.front())) {
            std::abort();
        }
        return 0;
    }
    if (Split(line) != words) {
        std::abort();
    }
    return 0;
}
