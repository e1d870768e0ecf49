#include "relay/parent.h"

namespace relay {

std::string quoteWord(std::string_view word)
{
    if (!word.empty() && word.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(word); // backslashes not before a quote are literal
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(2 * backslashes + 1, '\\'); // doubled, and one for the quote
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\'); // doubled before the closing quote
    quoted += '"';
    return quoted;
}

std::string quoteCommandLine(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& word : words) {
        if (word.find('\n') != std::string::npos) {
            throw Error("cannot pass the word \"" + word + "\": a line feed ends the command line");
        }
        if (word.find('\0') != std::string::npos) {
            throw Error("cannot pass a word with a zero byte in it: the command line would end there");
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += quoteWord(word);
    }
    return line;
}

} // namespace relay
