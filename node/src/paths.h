// Paths are carried as UTF-8 between JavaScript and the library: on Windows
// a path is made from UTF-8 in its wide form (the library's rule), never
// through the ANSI code page. (By Win32's own conversions, not u8path and
// u8string, whose types change with C++20, as Electron's builds use it.)
#ifndef RELAY_NODE_PATHS_H
#define RELAY_NODE_PATHS_H

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <string>

namespace relay_node {

#ifdef _WIN32
// The system's text for an error code of GetLastError, without its final
// line break and full stop.
std::string systemText(DWORD code);
#endif

// A path from its UTF-8 text; a relay::Error where Windows cannot convert it.
std::filesystem::path pathOf(const std::string& text);

// A path's UTF-8 text; empty where it cannot be told.
std::string textOf(const std::filesystem::path& path);

} // namespace relay_node

#endif
