// The command-line splitting takes any line without harm, and quoting any
// words, then splitting the line, gives back the same words.
#include "relay/parent.h"
#include "relay_platform.h"

#include <cstdlib>
#include <string>
#include <vector>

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
    if (Split(relay::quoteCommandLine(words)) != words) {
        std::abort();
    }
    return 0;
}
