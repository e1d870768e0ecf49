// What relay-run needs of the system, one file per platform: its interrupts,
// the moment of --abort-after, the writing of its own standard output and
// error, and a few facts about its streams.
#ifndef RELAY_RUN_PLATFORM_H
#define RELAY_RUN_PLATFORM_H

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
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
// The signal of the first interrupt (POSIX); 0 on Windows, whose abort is
// the Break whatever came.
int firstInterruptSignal();
// When the latest interrupt came that a person gives at the keyboard: SIGINT
// or SIGQUIT (Ctrl+C, Ctrl+\) on POSIX, Ctrl+C or Ctrl+Break on Windows.
// A hang-up, a SIGTERM and the console's closing are never a person's
// second stop: they come in copies (a terminal's and a shell's hang-up, a
// timeout's TERM to its child and to its group).
std::optional<std::chrono::steady_clock::time_point> latestKeyboardInterrupt();
// A job-control stop that has come (POSIX: Ctrl+Z's SIGTSTP, or SIGTTIN or
// SIGTTOU, each unless it was ignored when relay-run started), taken: its
// signal, or 0 where none has come since the last call. Windows has no job
// control: always 0.
int takeJobStop();
// Whether one has come and is not yet taken.
bool jobStopPending();
// Stops relay-run's job as the stop `number` would stop a command run
// directly: `signalTheCommand` sends the command's process group `number`,
// relay-run then stops itself by it (its default action for the moment),
// and once relay-run is continued (fg, bg) `signalTheCommand` sends SIGCONT.
void stopAsTheJob(int number, const std::function<void(int)>& signalTheCommand);

// Ends relay-run as the first interrupt asks, once the relay has reported:
// on POSIX systems by that signal (its default action restored, unblocked,
// raised; for SIGQUIT with no core dump), on Windows with `windowsExitCode`.
[[noreturn]] void endByInterrupt(int windowsExitCode);
// Ends relay-run by the signal that ended the command (POSIX): its default
// action restored, unblocked, raised, with no core dump; where that does not
// end relay-run, it exits with 128 + the signal's number.
[[noreturn]] void endBySignal(int number);

// The signal that -s names for the deadline's stop, as timeout takes it: a
// name, with or without SIG and in any case (TERM, sigterm, RTMIN+1), or a
// number (15), that the relay can send as the stop: not 0, nor STOP, TSTP,
// TTIN, TTOU or CONT, which hold a command or go on with it rather than end
// it. Windows, whose stop is always the Break: BREAK alone. Where it names
// none of these, nothing, and what is wrong in `wrong`.
std::optional<int> stopSignal(const std::string& text, std::string& wrong);

// Ends relay-run at once with `code`, without waiting for anything more.
[[noreturn]] void endWithout(int code);
// Kills the relay (which the run has not yet collected, so its process id
// is still its own); returns what failed, or nothing.
std::string killRelay(long processId);

// relay-run's arguments as UTF-8: on Windows from its Unicode arguments.
#ifdef _WIN32
std::vector<std::string> argumentsOf(int argc, wchar_t** argv);
#else
std::vector<std::string> argumentsOf(int argc, char** argv);
#endif
// A path from UTF-8 text (on Windows in its wide form).
std::filesystem::path pathOf(const std::string& text);

// From `moment` on, the abort is due, as after an interrupt (--abort-after).
void abortAt(std::chrono::steady_clock::time_point moment);
// An interrupt has come, or the moment given to abortAt has passed.
bool abortDue();

struct Put {
    enum class Stop {
        none,       // `written` bytes went out
        stalled,    // nothing went out: the abort is due, and the stream took nothing for the bound
        readerGone, // the stream's reader has gone
        failed,     // another failure, named in `failure`
    };
    std::size_t written = 0;
    Stop stop = Stop::none;
    std::string failure;
};

// Writes some of `bytes` to standard output (1) or standard error (2): at
// least one byte, or the reason why none, in one write where the stream
// takes it all. Waits while the stream takes nothing; returns with nothing
// written (Stop::none) should the abort become due meanwhile; once the abort
// is due, waits only until the stream has taken nothing for `stall` (POSIX; on Windows a
// pipe is not written to once the abort is due, since a write to it cannot
// be bounded and its room cannot be seen). The stream's flags are never
// changed (they are shared with whoever else holds it: a shell, a pager, the
// terminal).
// With `yieldToJobStop`, it also returns with nothing written (Stop::none)
// should a job-control stop come meanwhile (POSIX), for the caller to take.
Put putSome(int stream, std::string_view bytes, std::chrono::milliseconds stall, bool yieldToJobStop);

// The length by which the relay's command-line limit counts: bytes on POSIX,
// UTF-16 characters on Windows.
std::size_t commandLength(const std::string& text);
// Whether the program that the relay would start for this first word of the
// command line is there at all (POSIX: a file by that path, or by that name
// in a directory of PATH, as execvp looks, and for a script the interpreter
// that its "#!" line names), whatever kept it from starting.
bool programExists(const std::string& program);

// The command's input: relay-run's own, unless that is a terminal.
bool inputIsTerminal();
// Standard output and standard error are the same terminal or file.
bool outputsShared();
// The relay that came with relay-run, by an absolute path made from where
// relay-run's own file lies (its links resolved): the installed directory
// seen from there, else beside it. Never a relative name: where relay-run
// cannot tell its own place, `problem` names the call that failed and the
// system's text, and `path` is empty.
struct RelayPlace {
    std::filesystem::path path;
    std::string problem;
};
RelayPlace relayBesideUs();

} // namespace relay_run

#endif
