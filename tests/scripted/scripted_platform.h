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
    DWORD count; // 0 or 1, or the size of `bytes`
    BYTE byte;
    DWORD error = 0;   // GetLastError after a failed read
    std::string bytes = std::string(); // for a read of more than one byte: what it reads
};

// How a write to the output channel goes (one each, in order; once none is
// left, every write takes all its bytes).
struct Write {
    DWORD takes;            // how many of its bytes go
    bool givesWay = false;  // then fails with ERROR_OPERATION_ABORTED (the watch saw the request)
    bool request = false;   // the parent writes its request meanwhile
    DWORD error = 0;        // then fails with this error (after `takes` bytes; 0: it does not fail)
};

struct Script {
    std::string block;            // the mapped view's bytes
    bool openFails = false;
    bool mapFails = false;
    bool pipeFails = false;
    bool processFails = false;
    bool watchFails = false;      // the request watch cannot be started
    bool noStandardInput = false; // the relay was started without one
    int standardInputIs = 0;      // a stale standard input: the value of one of the relay's own handles
    std::deque<Read> reads;       // once empty, every read fails: the pipe has ended
    std::deque<Write> writes;     // how the channel's writes go
    DWORD endsAfterMs = 0;        // how long the child takes to end once interrupted
    DWORD attachesAfterMs = 0;    // how long the child takes to show on the console
    bool noConsole = false;       // the console's process list cannot be had
    DWORD waitedMs = 0;           // the time the relay spent waiting on the child
    std::vector<std::string> log; // each call, with the block's status byte at that moment
    std::string channel;          // the bytes written to the output channel
    std::string commandLine;      // what CreateProcessA was given
    std::vector<HANDLE> inherited; // the handle list CreateProcessA was given
};

Script& script();

// Runs the relay's entry point with these arguments; returns its exit code,
// whether main returned it or ExitProcess ended the run.
DWORD runRelay(const std::vector<std::string>& arguments);

inline constexpr int channelHandle = 7;
inline constexpr int standardInput = 0x600;
inline constexpr int nullDevice = 0x700;
inline constexpr int pipeWriteEnd = 0x202;

} // namespace scripted

#endif
