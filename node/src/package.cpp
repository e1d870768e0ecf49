/*
 * Settles two facts for the whole process: where the relay executable lies and which driver serves
 * the runs. Each function fills a function-local static from a lambda, so the work happens at the
 * first call, threads that call together wait for it, and later calls get the same object.
 * Failures are kept the same way: they are told in `problem` instead of thrown, and are not tried
 * again.
 */
#include "package.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "paths.h"

namespace relay_node {

const PackageRelay& packageRelay()
{
    static const PackageRelay found = [] {
        // Its address lies inside the addon's own image, which is how the system calls below find
        // the addon and not the Node executable.
        static const int anchor = 0;
        PackageRelay result;
#ifdef _WIN32
        HMODULE module = nullptr;
        // With the reference count unchanged, there is no handle to release on the paths that
        // return.
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(&anchor), &module) == 0) {
            result.problem = "GetModuleHandleExW(the addon): " + systemText(GetLastError());
            return result;
        }
        std::wstring name(32768, L'\0');
        const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        // A name that does not fit is cut and the full buffer size returned, so a length of 32768
        // means failure here.
        if (length == 0 || length >= name.size()) {
            result.problem = "GetModuleFileNameW(the addon): " + systemText(GetLastError());
            return result;
        }
        name.resize(length);
        std::error_code error;
        std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(name), error);
        if (error) {
            real = std::filesystem::path(name);
        }
        const std::filesystem::path relay = real.parent_path() / "relay.exe";
#else
        Dl_info info{};
        if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) {
            result.problem = "dladdr(the addon) could not name the addon's file";
            return result;
        }
        // Given no buffer, realpath allocates one; it is freed once the path has copied the text.
        char* real = realpath(info.dli_fname, nullptr);
        if (real == nullptr) {
            result.problem = std::string("realpath(") + info.dli_fname + "): " + std::strerror(errno);
            return result;
        }
        const std::filesystem::path relay = std::filesystem::path(real).parent_path() / "relay";
        std::free(real);
        std::error_code error;
#endif
        // The overload with an error code does not throw: a missing file, a directory or a failed
        // lookup all give false.
        if (!std::filesystem::is_regular_file(relay, error)) {
            result.problem = "the package's relay " + textOf(relay) + " is not there (was the package moved in part?)";
            return result;
        }
        result.path = textOf(relay);
        if (result.path.empty()) {
            result.problem = "the package's relay: its path could not be told in UTF-8";
        }
        return result;
    }();
    return found;
}

const DriverChoice& driverChoice()
{
    static const DriverChoice chosen = [] {
        DriverChoice result;
        // Read once, before any run's thread exists.
        const char* given = std::getenv("RELAY_NODE_DRIVER"); // NOLINT(concurrency-mt-unsafe)
        // An unset variable and an empty one both mean the default.
        const std::string name = given == nullptr ? "" : given;
#ifdef _WIN32
        // A run on Windows has no pollable descriptor: its thread drives it.
        if (!name.empty() && name != "thread") {
            result.problem = "RELAY_NODE_DRIVER=" + name + ": Windows has the thread driver only";
        }
#else
        // "thread" matches neither branch and keeps the kind DriverChoice starts with; so does an
        // unknown name, but with `problem` set.
        if (name.empty() || name == "poll") {
            result.kind = DriverKind::poll;
        } else if (name != "thread") {
            result.problem = "RELAY_NODE_DRIVER=" + name + " is neither poll (the default) nor thread (a test switch)";
        }
#endif
        return result;
    }();
    return chosen;
}

} // namespace relay_node
