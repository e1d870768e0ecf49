// The splitting of a command line into words, by the rules of the Windows
// start-up, so that a command line means the same words on every platform.
#include "relay_platform.h"

static bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

int SplitCommandLine(const char* commandLine, char* text, char** words, int maxWords)
{
    int count = 0;
    const char* in = commandLine;
    char* out = text;
    for (;;) {
        while (IsBlank(*in)) {
            ++in;
        }
        if (*in == '\0') {
            break;
        }
        if (count == maxWords) {
            return -1;
        }
        words[count++] = out;
        bool quoted = false;
        while (*in != '\0' && (quoted || !IsBlank(*in))) {
            if (*in == '\\') {
                size_t backslashes = 0;
                while (*in == '\\') {
                    ++backslashes;
                    ++in;
                }
                if (*in == '"') {
                    // Before a quote, backslashes come in pairs; an odd one
                    // out makes the quote literal.
                    for (size_t i = 0; i < backslashes / 2; ++i) {
                        *out++ = '\\';
                    }
                    if (backslashes % 2 == 1) {
                        *out++ = '"';
                        ++in;
                    }
                } else {
                    for (size_t i = 0; i < backslashes; ++i) {
                        *out++ = '\\';
                    }
                }
            } else if (*in == '"') {
                ++in;
                if (quoted && *in == '"') {
                    *out++ = '"';
                    ++in;
                }
                quoted = !quoted;
            } else {
                *out++ = *in++;
            }
        }
        *out++ = '\0';
    }
    words[count] = NULL;
    return count;
}
