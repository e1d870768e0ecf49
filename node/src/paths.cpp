/*
 * Converts paths to and from UTF-8 text, and on Windows error codes to messages. The Windows
 * conversions call the system twice, first to measure and then to fill a string of that size.
 * pathOf throws when a conversion fails, while textOf returns an empty string, so its callers must
 * check for that. Elsewhere the path's bytes pass through unchanged.
 */
#include "paths.h"

#ifdef _WIN32
#include <climits>
#include <cstddef>

#include "relay/parent.h"
#endif

namespace relay_node {

#ifdef _WIN32
std::string systemText(DWORD code)
{
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `text`, hence the cast
    // and the LocalFree below.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
    LocalFree(text);
    // "Access is denied.\r\n" becomes "Access is denied", ready to end a longer message.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
        result.pop_back();
    }
    return result;
}

std::filesystem::path pathOf(const std::string& text)
{
    // MultiByteToWideChar fails on a length of zero, so an empty text is answered first.
    if (text.empty()) {
        return {};
    }
    // The system call takes its length as an int.
    if (text.size() > INT_MAX) {
        throw relay::Error("MultiByteToWideChar(a path): longer than Windows converts");
    }
    const int given = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), given, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length <= 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), given, wide.data(), length) != length) {
        throw relay::Error("MultiByteToWideChar(the path " + text + "): " + systemText(GetLastError()));
    }
    return std::filesystem::path(wide);
}

std::string textOf(const std::filesystem::path& path)
{
    const std::wstring& wide = path.native();
    if (wide.empty() || wide.size() > INT_MAX) {
        return {};
    }
    const int given = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), given, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length <= 0 || WideCharToMultiByte(CP_UTF8, 0, wide.data(), given, text.data(), length, nullptr, nullptr) != length) {
        return {};
    }
    return text;
}
#else
std::filesystem::path pathOf(const std::string& text)
{
    return std::filesystem::path(text);
}

std::string textOf(const std::filesystem::path& path)
{
    return path.string();
}
#endif

} // namespace relay_node
