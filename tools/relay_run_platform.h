// What relay-run needs of the system, one file per platform: its interrupts,
// the moment of --abort-after, the writing of its own standard output and
// error, and a few facts about its streams.
#ifndef RELAY_RUN_PLATFORM_H
#define RELAY_RUN_PLATFORM_H

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace relay_run {

// Catches the interrupts that relay-run turns into an abort: SIGINT, SIGTERM,
// SIGHUP and SIGQUIT (POSIX), each unless it was ignored when relay-run
// started (nohup, a background job of a script), and Ctrl+C, Ctrl+Break and
// the closing of the console (Windows). Standard output's gone reader is an
// error of the write, not a signal.
void watchInterrupts();
// How many interrupts have come so far.
int interrupts();
// Ends relay-run as the first interrupt asks, once the relay has reported:
// on POSIX systems by that signal (its default action restored, unblocked,
// raised; for SIGQUIT with no core dump), on Windows with `windowsExitCode`.
[[noreturn]] void endByInterrupt(int windowsExitCode);
// Ends relay-run by the signal that ended the command (POSIX): its default
// action restored, unblocked, raised, with no core dump; where that does not
// end relay-run, it exits with 128 + the signal's number.
[[noreturn]] void endBySignal(int number);

// relay-run's arguments as UTF-8: on Windows from its Unicode arguments.
#ifdef _WIN32
std::vector<std::string> argumentsOf(int argc, wchar_t** argv);
#else
std::vector<std::string> argumentsOf(int argc, char** argv);
#endif
// A path from UTF-8 text (on Windows in its wide form).
std::filesystem::path pathOf(const std::string& text);

// From `moment` on, writes to relay-run's standard streams no longer wait,
// as after an interrupt (--abort-after).
void abortAt(std::chrono::steady_clock::time_point moment);
// An interrupt has come, or the moment given to abortAt has passed.
bool abortDue();

struct Put {
    enum class Stop {
        none,       // `written` bytes went out
        wouldWait,  // nothing went out: the stream takes nothing now, and the abort is due
        readerGone, // the stream's reader has gone
        failed,     // another failure, named in `failure`
    };
    std::size_t written = 0;
    Stop stop = Stop::none;
    std::string failure;
};

// Writes some of `bytes` to standard output (1) or standard error (2): at
// least one byte, or the reason why none. Waits while the stream takes
// nothing, but only until the abort is due; from then on it writes only what
// the stream takes at once. The stream's flags are never changed (they are
// shared with whoever else holds it: a shell, a pager, the terminal).
Put putSome(int stream, std::string_view bytes);

// The command's input: relay-run's own, unless that is a terminal.
bool inputIsTerminal();
// Standard output and standard error are the same terminal or file.
bool outputsShared();
// The relay that sits beside relay-run.
std::filesystem::path relayBesideUs();

} // namespace relay_run

#endif
