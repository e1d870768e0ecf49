// The handle argument's reading equals a reference reading of the same rules:
// white space (blank, 0x09 to 0x0D), one sign, decimal digits, wrap modulo 2^32.
#include "relay.h"

#include <cstdint>
#include <cstdlib>
#include <string>

static std::int32_t Reference(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= 9 && text[i] <= 13))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = (value * 10 + static_cast<std::uint64_t>(text[i] - '0')) % 4294967296ull;
        ++i;
    }
    if (negative) {
        value = (4294967296ull - value) % 4294967296ull;
    }
    return value >= 2147483648ull ? static_cast<std::int32_t>(static_cast<std::int64_t>(value) - 4294967296ll)
                                  : static_cast<std::int32_t>(value);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0')); // an argument ends at its first zero byte
    if (ReadHandleArgument(text.c_str()) != Reference(text)) {
        std::abort();
    }
    return 0;
}
