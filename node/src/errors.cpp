/*
 * Recovers an errno from the wording of a message and puts it on a JavaScript Error. systemErrorOf
 * tries the system's text for each errno that libuv names, and callBefore reads the call's name
 * from what precedes the match. errorValue reports its own failure as null, which suits the loop's
 * side, while errorOf wraps the result for throwing.
 */
#include "errors.h"

#include <uv.h>

#include <cctype>
#include <cstring>

namespace relay_node {

#ifdef _WIN32
SystemError systemErrorOf(const std::string& /*message*/)
{
    return {};
}
#else
namespace {

// The call that a message names just before the system's text: the last
// word of what comes before it ("pipe2", or "write" of "write(the child's
// standard input)").
std::string callBefore(const std::string& message, std::size_t end)
{
    std::string before = message.substr(0, end);
    // Drops a closing bracketed part, scanning from the end and counting depth so that nested
    // brackets go with it: in "write(pipe (in))" the depth runs 1, 2, 1, 0 and the cut falls after
    // "write".
    if (!before.empty() && before.back() == ')') {
        int depth = 0;
        for (std::size_t i = before.size(); i-- > 0;) {
            if (before[i] == ')') {
                ++depth;
            } else if (before[i] == '(' && --depth == 0) {
                before.resize(i);
                break;
            }
        }
    }
    std::size_t start = before.size();
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(before[start - 1])) != 0 || before[start - 1] == '_')) {
        --start;
    }
    // Empty where no word character stands right before the end; errorValue then sets no syscall.
    return before.substr(start);
}

} // namespace

SystemError systemErrorOf(const std::string& message)
{
    SystemError found;
    std::size_t foundAt = 0;
    std::size_t foundLength = 0;
    for (int number = 1; number < 200; ++number) {
        const char* name = uv_err_name(-number);
        // For a number it does not know, libuv gives a text starting with "Unknown", not a null.
        if (name == nullptr || std::strncmp(name, "Unknown", 7) == 0) {
            continue;
        }
        const std::string text = std::string(": ") + std::strerror(number);
        // The last occurrence is taken, as the system's text closes the message. With Linux's
        // numbers, "relay: pipe2: Too many open files" matches at 24 and gives EMFILE, -24 and
        // "pipe2".
        const std::size_t at = message.rfind(text);
        if (at == std::string::npos) {
            continue;
        }
        // The text whole: at the end, or before " (errno N)", a comma or a full stop.
        const std::size_t after = at + text.size();
        if (after < message.size() && std::strchr(" ,.;)", message[after]) == nullptr) {
            continue;
        }
        // The rightmost match wins, and at the same place the longer text. "No such device or
        // address" also matches "No such device", as a space may follow, but the longer one is
        // kept in whichever order they are tried.
        if (found.code.empty() || at > foundAt || (at == foundAt && text.size() > foundLength)) {
            found.code = name;
            found.errnoValue = -number;
            found.syscall = callBefore(message, at);
            foundAt = at;
            foundLength = text.size();
        }
    }
    return found;
}
#endif

napi_value errorValue(napi_env env, const std::string& message)
{
    napi_value text = nullptr;
    napi_value error = nullptr;
    if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok ||
        napi_create_error(env, nullptr, text, &error) != napi_ok) {
        return nullptr;
    }
    const SystemError system = systemErrorOf(message);
    if (!system.code.empty()) {
        napi_value code = nullptr;
        napi_value number = nullptr;
        napi_value call = nullptr;
        // From here a failed call only leaves its property out; the Error with its message is
        // still returned.
        if (napi_create_string_utf8(env, system.code.data(), system.code.size(), &code) == napi_ok) {
            napi_set_named_property(env, error, "code", code);
        }
        if (napi_create_int32(env, system.errnoValue, &number) == napi_ok) {
            napi_set_named_property(env, error, "errno", number);
        }
        if (!system.syscall.empty() &&
            napi_create_string_utf8(env, system.syscall.data(), system.syscall.size(), &call) == napi_ok) {
            napi_set_named_property(env, error, "syscall", call);
        }
    }
    return error;
}

Napi::Error errorOf(Napi::Env env, const std::string& message)
{
    napi_value error = errorValue(env, message);
    if (error == nullptr) {
        return Napi::Error::New(env, message);
    }
    return Napi::Error(env, error);
}

} // namespace relay_node
