// What the tests share: the paths of the relay and the test child, a run to
// its end, and a check that nothing of ours is left behind.
#ifndef RELAY_TESTS_SUPPORT_H
#define RELAY_TESTS_SUPPORT_H

// Defined where the tests are built with AddressSanitizer (gcc and clang).
#if defined(__SANITIZE_ADDRESS__)
#define RELAY_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELAY_UNDER_ASAN 1
#endif
#endif

#include "relay/parent.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

std::string relayPath();
std::string childPath();
std::string relayRunPath();

// Options that run the test child with the given operations.
relay::Options child(const std::vector<std::string>& operations);

struct Result {
    std::string output;
    relay::Outcome outcome;
};

Result run(const relay::Options& options);

std::string hex(const std::string& bytes);

// A block's bytes: initial status and marker 0xFF and 0x00, no abort request,
// then `text` as it stands (no line feed added).
std::string block(const std::string& text, char abortByte = '\0');

// A block of the test's own, for a test that plays the parent's part in the
// block: a named mapping object (POSIX: a shared-memory object of mode 0600)
// of `bytes`, mapped, that the relay is given by name in place of the
// library's (Options::arguments). Removed at the end.
class OwnBlock {
public:
    OwnBlock(const std::string& name, const std::string& bytes);
    ~OwnBlock();
    OwnBlock(const OwnBlock&) = delete;
    OwnBlock& operator=(const OwnBlock&) = delete;

    // Empty where the block could not be made (a failure is added then).
    const std::string& name() const { return name_; }
    volatile char* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }
    // POSIX: the object's descriptor; -1 on Windows.
    int descriptor() const { return descriptor_; }
    // Options whose relay is given this block's name and the channel.
    relay::Options options(relay::Options options) const;

private:
    std::string name_;
    volatile char* bytes_ = nullptr;
    std::size_t size_ = 0;
    int descriptor_ = -1;
    void* mapping_ = nullptr; // Windows: the mapping object's handle
};

// Waits up to `limit` for `done` to hold; returns whether it did.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A path in the temporary directory named for the running test, not there yet.
std::filesystem::path scratchFile(const std::string& name);

bool processExists(long pid);
bool underWine();
// Under Wine, its version's major number (10 for "10.0"); 0 elsewhere.
int wineMajorVersion();
void killProcess(long pid);
#ifndef _WIN32
// The state letter of a process as /proc shows it ('T' stopped, 'S' asleep,
// 'R' running, 'Z' ended and not reaped), or 0 where there is none.
char processState(long pid);
// A relay that strace runs with one system call made to fail on purpose:
// `injection` is strace's "CALL:error=ERRNO:when=N" (-e inject=...). The
// path of a wrapper to give as Options::relay; the relay keeps the wrapper's
// process, so its parent is the library's process, as without it. Empty
// where strace is not installed or cannot trace here.
std::string injectedRelay(const std::string& injection);
// How many times the relay makes `call` before it reaches its own code (the
// loader's calls, in a build linked dynamically); -1 where strace cannot tell.
int callsBeforeTheRelay(const std::string& call);
#endif
// The CPU time this process has used so far, its own threads' and the
// system's for it.
std::chrono::duration<double> processCpuTime();

} // namespace support

#endif
