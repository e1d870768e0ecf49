#include "relay/parent.h"

#include <cctype>

namespace relay {

namespace {

// What cmd.exe gives a meaning of its own outside double quotes.
constexpr const char* cmdSpecial = "&|<>()^";

// Whether cmd.exe reads the command line: the program is cmd itself, or a
// batch file, which Windows runs through cmd unasked.
bool readByCmd(const std::string& program)
{
    const std::size_t slash = program.find_last_of("\\/:");
    std::string name = program.substr(slash == std::string::npos ? 0 : slash + 1);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) {
        name.pop_back(); // Windows ignores trailing dots and blanks in a file name
    }
    auto endsWith = [&name](const char* end) {
        const std::string suffix = end;
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return name == "cmd" || name == "cmd.exe" || endsWith(".bat") || endsWith(".cmd");
}

std::string shown(const std::string& word)
{
    std::string text;
    for (const char c : word) {
        text += c == '\r' ? std::string("\\r") : std::string(1, c);
    }
    return text;
}

} // namespace

std::string quoteWord(std::string_view word)
{
    if (!word.empty() && word.find_first_of(" \t\"") == std::string_view::npos &&
        word.find_first_of(cmdSpecial) == std::string_view::npos) {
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
    const bool cmd = !words.empty() && readByCmd(words.front());
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.find('\n') != std::string::npos) {
            throw Error("cannot pass the word \"" + word + "\": a line feed ends the command line");
        }
        if (word.find('\0') != std::string::npos) {
            throw Error("cannot pass a word with a zero byte in it: the command line would end there");
        }
        const std::size_t unsafe = word.find_first_of("\"%!\r");
        if (cmd && i > 0 && unsafe != std::string::npos) {
            const std::string what = word[unsafe] == '"'    ? "cmd knows no escaped double quote"
                                     : word[unsafe] == '\r' ? "cmd ends the command at a carriage return"
                                                            : "cmd expands it even within quotes";
            throw Error("cannot pass the word \"" + shown(word) + "\" to " + words.front() + ", which cmd.exe reads: it holds " +
                        (word[unsafe] == '\r' ? std::string("a carriage return") : "'" + std::string(1, word[unsafe]) + "'") +
                        ", and " + what);
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += quoteWord(word);
    }
    return line;
}

} // namespace relay
