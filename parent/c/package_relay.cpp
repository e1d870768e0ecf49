// Where the relay that came with this library is: found from the library's
// own place, never from the working directory.
#define RELAY_C_BUILDING
#include "package_relay.h"

#include "relay/parent.h"
#include "relay/relay.h"

#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#ifndef _WIN32
// Where this library lies, as a canonical absolute path: found once, as the
// library is loaded, since the loader's name for it is relative when it was
// loaded through a relative path (LD_LIBRARY_PATH=bin, dlopen("bin/...")),
// and read against a later working directory it would name another
// directory's relay. Empty, with the reason in libraryProblem, where it
// cannot be told.
struct LibraryPlace {
    std::filesystem::path directory;
    std::string problem;
};

LibraryPlace findLibraryPlace() noexcept
{
    LibraryPlace place;
    try {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&relay_start), &info) == 0 || info.dli_fname == nullptr) {
            place.problem = "dladdr(the relay library): it cannot tell where the library is";
            return place;
        }
        char* real = realpath(info.dli_fname, nullptr);
        if (real == nullptr) {
            place.problem = std::string("realpath(") + info.dli_fname + ", the relay library, as it was loaded): " +
                            std::strerror(errno);
            return place;
        }
        place.directory = std::filesystem::path(real).parent_path();
        std::free(real);
    } catch (...) {
        place.problem = "the relay library's place could not be kept (out of memory as it was loaded)";
    }
    return place;
}

const LibraryPlace g_libraryPlace = findLibraryPlace();
#endif

// The relay that came with this library: beside it (a build tree, Windows,
// the Python package), else where the package installs programs.
} // namespace

namespace relay_c {

std::filesystem::path packageRelay()
{
    std::filesystem::path directory;
#ifdef _WIN32
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&packageRelay), &module)) {
        throw relay::Error("GetModuleHandleExW(the relay library): " + relay::detail::systemErrorText(GetLastError()));
    }
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (got == 0) {
            throw relay::Error("GetModuleFileNameW(the relay library): " + relay::detail::systemErrorText(GetLastError()));
        }
        if (got < name.size()) {
            name.resize(got);
            break;
        }
        name.resize(name.size() * 2);
    }
    // The loader's full path, whatever the working directory.
    directory = std::filesystem::path(name).parent_path();
    const char* program = "relay.exe";
#else
    if (g_libraryPlace.directory.empty()) {
        throw relay::Error(g_libraryPlace.problem + " (name a relay in relay_options.relay)");
    }
    directory = g_libraryPlace.directory;
    const char* program = "relay";
#endif
    std::filesystem::path beside = directory / program;
    std::filesystem::path installed = (directory / RELAY_C_BINDIR_FROM_LIBDIR / program).lexically_normal();
    // A program, not whatever has the name: an installed package keeps its
    // Python folder in lib/relay, beside an installed library.
    std::error_code error;
    if (std::filesystem::is_regular_file(beside, error)) {
        return beside;
    }
    if (std::filesystem::is_regular_file(installed, error)) {
        return installed;
    }
    throw relay::Error("no relay came with this library: neither " + beside.string() + " nor " + installed.string() +
                       " is there (name one in relay_options.relay)");
}

} // namespace relay_c
