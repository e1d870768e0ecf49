// A platform layer for the relay that runs in the test's own process from a
// script: it can fail any call on demand, feed the relay reads that a real
// system will not produce at will, and records every call in order.
#ifndef RELAY_TESTS_SCRIPTED_PLATFORM_H
#define RELAY_TESTS_SCRIPTED_PLATFORM_H

#include "relay_platform.h"

#include <deque>
#include <string>
#include <vector>

namespace scripted {

struct Read {
    BOOL ok;
    DWORD count; // 0 or 1
    BYTE byte;
    DWORD error = 0; // GetLastError after a failed read
};

struct Script {
    std::string block;            // the mapped view's bytes
    bool openFails = false;
    bool mapFails = false;
    bool pipeFails = false;
    bool processFails = false;
    bool threadFails = false;     // the abort watch cannot be started
    std::deque<Read> reads;       // once empty, every read fails: the pipe has ended
    DWORD waitsUntilEnded = 0;    // abort waits that time out before the child has ended
    std::vector<std::string> log; // each call, with the block's status byte at that moment
    std::string channel;          // the bytes written to the output channel
    std::string commandLine;      // what CreateProcessA was given
};

Script& script();

// Runs the relay's entry point with these arguments; returns its exit code,
// whether main returned it or ExitProcess ended the run.
DWORD runRelay(const std::vector<std::string>& arguments);

inline constexpr int channelHandle = 7;

} // namespace scripted

#endif
