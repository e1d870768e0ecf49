// The parent side of the relay: creates the control block and the output
// channel, starts the relay, delivers the child's bytes as they arrive, can
// ask for an abort, and reports the outcome as the relay left it.
//
//     relay::Options options;                   // options.relay empty: the installed relay
//     options.commandLine = relay::quoteCommandLine({"make", "-j8"});
//     options.workingDirectory = "/src/project";
//     relay::Run run(options);
//     relay::Outcome outcome = run.wait([](std::string_view bytes) { show(bytes); });
//     if (outcome.ending() != relay::Ending::outputEnded) report(outcome.describe());
//
// The relay reports how the command's output ended (or how an abort went) in
// the block's status, and the command's own ending (its exit code, or on
// POSIX the signal that ended it) in the extension record that the library
// writes after the command text: Outcome::commandExitCode and commandSignal.
// A relay older than the record leaves them empty. The relay's own exit code
// says only whether the relay itself failed.
//
// Text on Windows: commandLine, environment and the paths are UTF-8 (a path
// is used in its wide form: make one from UTF-8 with std::filesystem::u8path,
// or from a wide string); the relay is started with CreateProcessW and a
// Unicode environment, and the command with the text as Unicode. Text that
// is not UTF-8 is an Error that names the option. On POSIX the bytes are
// passed on as they are.
//
// Errors of the parent side itself (a call that failed, bad options) are
// thrown as relay::Error with the call and the system's text in the message.
//
// Threads: one thread at a time calls a Run's pump, wait, writeInput,
// closeInput and closeOutput; requestAbort and kill may come from any other
// thread meanwhile. fork: a Run does nothing to its run in any process but
// the one that started it (see ~Run).
#ifndef RELAY_PARENT_H
#define RELAY_PARENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "relay/protocol.h"

namespace relay {

// The status byte's values, as the relay stores them at the end of a run.
namespace status {
inline constexpr std::uint8_t outputEnded = RELAY_STATUS_OUTPUT_ENDED;
inline constexpr std::uint8_t abortTimeout = RELAY_STATUS_ABORT_TIMEOUT;
inline constexpr std::uint8_t channelFailed = RELAY_STATUS_CHANNEL_FAILED;
inline constexpr std::uint8_t launchFailed = RELAY_STATUS_LAUNCH_FAILED;
inline constexpr std::uint8_t aborted = RELAY_STATUS_ABORTED;
} // namespace status

inline constexpr std::uint8_t markerAttached = RELAY_MARKER_ATTACHED;
inline constexpr char abortRequest = RELAY_ABORT_REQUEST;
inline constexpr std::size_t commandOffset = RELAY_COMMAND_OFFSET;
// The longest command line a run takes (the library writes a record into
// every block it makes), and the longest a block of the original protocol
// (Options::controlBlock without a record) may hold.
inline constexpr std::size_t maxCommandLine = RELAY_RECORD_COMMAND_LIMIT;
inline constexpr std::size_t maxOriginalCommandLine = RELAY_COMMAND_BUFFER_SIZE - 1;
// How long the relay waits for the command after the interrupt.
inline constexpr std::chrono::milliseconds abortWait{RELAY_ABORT_WAIT_MS * RELAY_ABORT_WAIT_COUNT};
// How long the relay waits at most, before the interrupt, for a command that
// is still starting up to attach to the console (Windows).
inline constexpr std::chrono::milliseconds attachWait{RELAY_ATTACH_WAIT_MS};
// What the relay's failure exit code 0xFFFFFFFF reads as on this platform.
extern const std::uint32_t relayFailureExitCode;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a run ended, told from the status, the marker and the relay's exit.
enum class Ending {
    outputEnded,   // the child's output ended; every byte was passed on
    aborted,       // an abort was requested and the child ended in time
    abortTimedOut, // an abort was requested; the child was still running
    launchFailed,  // the command could not be started
    channelFailed, // the relay could not use its output channel or make its pipe, or
                   // (after the command ran) a write to the channel or a read of
                   // its pipe failed and output was lost
    notAttached,   // the relay failed before attaching to the control block
    relayDied,     // the relay was ended by a signal, or killed by the library for not answering
    unexpected,    // a combination the relay never produces
};

const char* toString(Ending ending);

struct Outcome {
    // The block's first two bytes after the run; empty where the block was
    // too small to hold them.
    std::optional<std::uint8_t> status;
    std::optional<std::uint8_t> marker;
    // The relay's own exit code (not the command's: that one does not reach
    // the parent), or the signal that ended the relay (POSIX). Both are empty
    // when the relay's exit could not be collected, because another part of
    // the host program reaped it (SIGCHLD ignored, or a handler that reaps
    // every child); the ending is then told from the block and the stream.
    std::optional<std::uint32_t> exitCode;
    std::optional<int> signal;
    // The stream ended with the relay's closing zero byte (not delivered as output).
    bool zeroByte = false;
    // The parent stopped reading the stream (Run::closeOutput), so whether
    // the zero byte came cannot be told; the block alone tells the ending
    // where the relay's exit code is unknown.
    bool outputClosed = false;
    // What the relay wrote to its standard error, which in a sound run is
    // nothing: a loader's "error while loading shared libraries", a
    // sanitizer's report. At most the first 4 KiB, then a line that says how
    // much more there was. describe() quotes it for a run that failed.
    std::string relayError;
    // Where the parent gave the block's bytes (Options::controlBlock): the
    // block as the run left it, so that a record of the parent's own can be
    // read back. Else empty.
    std::string controlBlock;
    // For a launch failure: which program could not be started and, where
    // the parent side can tell, why ("not found on PATH", ...). Else empty.
    std::string launchProblem;
    // For a launch failure: the system's error code of the failed start, as
    // the relay stored it in the record (errno on POSIX: ENOENT, EACCES,
    // ENOEXEC, E2BIG, EAGAIN; GetLastError on Windows). Empty where it
    // stored none (no record, an older relay), and for every other ending.
    std::optional<std::uint32_t> launchError;

    // The command's own ending, as the relay stored it in the extension
    // record: its exit code, or (POSIX) the signal that ended it; at most one
    // of them holds. Both are empty where the relay could not tell: the
    // command was still running when the relay ended (after an abort that
    // timed out, or a command that closed its output and lives on), the relay
    // could not learn it, it never started, or the relay is older than the
    // record (or the block, given by Options::controlBlock, holds none).
    std::optional<std::uint32_t> commandExitCode;
    std::optional<int> commandSignal;
    // Where the command was still running when the relay ended (an abort
    // that timed out): the process group the relay started it in (POSIX;
    // Windows: its process id), so that a person can end it. Else empty.
    std::optional<std::uint32_t> commandProcessGroup;
    // What the relay stored in the record's commandState (RELAY_COMMAND_...);
    // RELAY_COMMAND_NOT_REPORTED where it stored nothing, or there is no record.
    std::uint32_t commandState = RELAY_COMMAND_NOT_REPORTED;
    // The block held an extension record for the relay to fill.
    bool hasRecord = false;
    // The library killed the relay: it had not ended within the bound after
    // the abort request (its own waits and a margin: stopped, held by a
    // tracer). The ending is then relayDied.
    bool relayKilled = false;
    // The library ended what was left of the command's process group
    // (SIGKILL; Windows: the relay's job), because the relay died or was
    // killed and could no longer end it.
    bool commandGroupEnded = false;

    Ending ending() const;
    std::string describe() const;
};

enum class Input {
    null,    // the child reads an empty input
    inherit, // the parent's own standard input
    pipe,    // fed through Run::writeInput
    closed,  // the relay (and so the child) starts with no standard input
};

struct Options {
    // The relay to run. Left empty: the relay installed with this library
    // (the package's relay::relay), or in a build tree the one built beside it.
    std::filesystem::path relay;
    // The command line for the child, without the line feed that ends it in
    // the block; at most maxCommandLine bytes (Windows: characters as
    // CreateProcessW counts them, the text's UTF-16 length), else an Error
    // that names the limit. The block grows with it. See quoteCommandLine.
    std::string commandLine;
    // The block's exact bytes, in place of the one made from commandLine and
    // the initial values below: for parents that need a block of their own.
    // Its command text is the relay's to judge: at most maxOriginalCommandLine
    // bytes without a record, maxCommandLine with one.
    std::optional<std::string> controlBlock;
    // The mapping object's name; by default a unique one is made up. On
    // POSIX systems a name begins with "/".
    std::optional<std::string> mappingName;
    std::uint8_t initialStatus = 0xFF; // no status the relay stores
    std::uint8_t initialMarker = 0x00;
    Input input = Input::null;
    // The directory the relay, and so the command, starts in; by default
    // ours. One that does not exist is an Error before anything starts.
    std::optional<std::filesystem::path> workingDirectory;
    // The whole environment of the relay, and so of the command: entries
    // NAME=value. By default ours.
    std::optional<std::vector<std::string>> environment;
    // Start the relay in a process group of its own, so that an interrupt
    // typed at the parent's terminal cannot end it before it can report.
    bool ownProcessGroup = true;
    // After the first byte of a burst, wait at most this long for more before
    // handing the bytes on, so that a stream of single bytes is delivered in
    // a few large pieces and wakes the parent once per piece, not per byte.
    // 0: every byte is handed on the moment it arrives. The gathering's
    // deadline is kept in the run: a pump whose own timeout comes first
    // returns at its timeout, and the pump after the deadline hands the
    // bytes on. The relay's end is never held back by it. Gathering is about
    // the parent's wake-ups, never the command's pace: meanwhile the channel
    // is still read as bytes come, and what is read is held (up to 1 MiB,
    // then handed on at once); a read of a few bytes leaves the channel
    // alone for up to 1 ms, never longer than the pipe would take to fill
    // half at the pace the bytes have come, so that a trickle does not wake
    // the parent for every write. POSIX waits to the nanosecond; Windows in
    // whole milliseconds, rounded up.
    std::chrono::microseconds gather{0};
    // POSIX: start the relay in a session of its own, with no controlling
    // terminal. A command that opens the terminal (a password prompt, "read
    // x </dev/tty") then fails at once instead of being stopped for good by
    // SIGTTIN in a background process group.
    bool noTerminal = false;
    // Windows: give the relay a hidden console of its own, which its child
    // shares, so that a Ctrl+C typed at the parent's console cannot reach it.
    // (A relay always gets a hidden console when the parent has none.)
    bool ownConsole = false;
    // The relay's standard output is the null device (the relay prints
    // nothing), and its standard error a pipe that the library reads, for
    // Outcome::relayError. With this set, the relay starts with both closed.
    bool closeRelayOutputs = false;
    // The record's flags. A parent that ends (is killed, crashes) before the
    // run's end is an abort request: the relay interrupts the command as if
    // requestAbort had been called, so that nothing runs on for a parent
    // that is gone. The relay watches this process, not the thread that
    // started the run.
    bool abortWhenParentGone = true;
    // What the command writes after the abort request (its clean-up's words)
    // is passed on, up to the closing zero byte, until the command has ended
    // or the relay's abortWait has run out. Off: nothing after the request.
    bool passOnDuringAbort = false;
    // The relay reads what the pipe holds (up to 64 KiB at a time) and passes
    // it on in one write, in place of one byte per read and write: as live
    // (a read returns with the first byte), and bulk output goes at the
    // pipe's pace. Off: the original byte mode, which looks at the abort
    // request after every byte.
    bool readAvailable = true;
    // POSIX: the signal the abort sends to the command's process group (then
    // SIGCONT), written into the record; 0 is SIGINT. A number that is no
    // signal of the system is an Error. A parent that is gone is a hang-up
    // (SIGHUP) whatever this holds. Windows always sends the Break (and takes
    // 0 to 64 here).
    int abortSignal = 0;
    // Asks for the abort this long after the start, as if requestAbort had
    // been called then; the deadline is the run's, so pump() returns at it
    // (empty, having asked) and the pollable descriptor becomes readable at
    // it. It is acted on by a pump: a run that no one pumps is not aborted.
    // 0 is a request that stands in the block before the relay starts, so
    // that it is acted on before the command's first byte (for a Stop that
    // came before the start). Empty: never; negative: an Error.
    std::optional<std::chrono::milliseconds> abortAfter;
    // The number under which the relay finds the output channel (POSIX): 3
    // or more, or -1 (the default) for the library's choice. 0, 1 and 2 are
    // the relay's standard streams, which the library sets up itself (and a
    // channel of 0 reads as none to the relay): an Error.
    int channelNumber = -1;
    // Replaces the relay's two arguments: given the mapping's name and the
    // channel's number, returns the arguments to pass.
    std::function<std::vector<std::string>(const std::string& mapping, const std::string& channel)> arguments;
};

using OutputHandler = std::function<void(std::string_view bytes)>;

class Run {
public:
    // Creates the block and the channel and starts the relay.
    explicit Run(const Options& options);
    // A run still going is aborted: the abort is requested and the relay's
    // outcome awaited, with the output that still arrives dropped. A relay
    // that has not ended within its bound (its own waits, attachWait on
    // Windows and abortWait, and a margin: about 3 s on POSIX, 5 s on
    // Windows) does not answer (stopped, held by a tracer): it is killed, and
    // the command's process group with it. A command that outlives the
    // abort's wait (0xFB: it ignores the signal, or lost it in its own
    // start-up) is ended as by kill(): once its Run is gone, no one is left
    // to take the second stop. So no command is left running behind a
    // dropped Run (but for what left the command's group).
    //
    // fork: a Run belongs to the process that started it. In any other (a
    // fork's child, whose copy of a Run in a static or on the stack is
    // destroyed as the child exits) the destructor only lets go of the copy's
    // descriptors and memory, and does nothing to the run: no abort, no kill,
    // no pump, no removal of the block's name. Every other call there throws
    // an Error.
    ~Run();
    Run(Run&&) noexcept;
    Run& operator=(Run&&) noexcept;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Writes the abort request into the block. The relay acts on it within
    // about 50 ms, whether the child is writing or silent. From any thread,
    // also while another one is in pump() or wait(), which it wakes: from
    // then on a relay that does not end within its bound (see ~Run) is killed
    // by the pump, and the command's group with it (Outcome::relayKilled).
    void requestAbort();
    // The same, with the signal the abort is to send in place of
    // Options::abortSignal (POSIX; 0 is SIGINT; a number that is no signal is
    // an Error), so that a stop the parent got as SIGTERM or SIGHUP reaches
    // the command as what it was. The relay takes the signal from the record
    // at the abort; since the record's checksum covers the field as the relay
    // first reads it, it can be changed only once the relay has taken the
    // record (it has stored the command's process id): a request that comes
    // before that sends Options::abortSignal. Windows sends the Break.
    void requestAbort(int signal);

    // The parent's second stop, for an abort that timed out (the command
    // ignores the interrupt) or a parent that will not wait: ends the
    // command and what it started at once, before or after the outcome. From
    // any thread, also while another one is in pump() or wait() (a GUI's
    // Force Stop), as requestAbort.
    // POSIX: SIGKILL to the command's process group, never to a group that
    // may be another's. A process group's number can be reused once its last
    // member has gone, and a pidfd does not keep a number from reuse once its
    // process has been reaped; so the library pins the command with a pidfd
    // opened while it is certainly the command's (the relay has stored its id
    // in the record and, still running, has stored no ending: it reaps its
    // child only after that), as soon as a pump sees the id. Through the pin
    // the group is signalled where it can be shown to be the command's: on
    // Linux 6.9 and later to the group that the pinned process leads, which
    // reaches the members it left (a "&" job that outlives it) also once it
    // has been reaped, and nothing once none is left; before 6.9 to the
    // group's number only while the pinned process is there (running, or
    // ended and not yet reaped, which keeps the number). A command that was
    // never pinned (it ended before any pump looked) is reached only while
    // the relay still holds it. Otherwise, and after the command and its
    // group have ended, kill() does nothing. A kill while the command is
    // starting waits for the relay to store it (at most attachWait); a
    // command that never started is left alone. A member that left the
    // group (setsid, setpgid) is not reached. Where the block holds no
    // record (Options::controlBlock), kill() throws an Error.
    // Windows: the library starts the relay in a job object of its own, and
    // kill() ends the job: the relay (if it is still there, it is ended too
    // and reports nothing), the command and what they started, unless it
    // broke away from the job. Where the job could not be had (a system that
    // refuses it), kill() throws an Error that says so.
    void kill();
    // The same with the signal to send in place of SIGKILL (POSIX: SIGTERM
    // for a command that cleans up on it; a number that is no signal of the
    // system, 0 too, is an Error), through the same pin, so never to a group
    // that may be another's. A command that ignores or traps it runs on, and
    // kill() can still end it. Windows ends the job whatever it holds (1 to
    // 64; another number is an Error).
    void kill(int signal);
    // Whether any of the command's process group is still there, asked as
    // kill() reaches it (POSIX: signal 0, which sends nothing, through the
    // same pin, with the same wait for a command that is starting; a
    // process that has ended and is not yet collected counts): false once
    // none of it is left, where the group can no longer be shown to be the
    // command's, or where the command never started. For a parent that waits
    // on a command that the relay left running (0xFB) before it kills it.
    // Windows: whether the relay's job holds a process still (the relay's own
    // while it runs). Where the block holds no record (POSIX), or there is no
    // job (Windows), an Error. From any thread, as kill().
    bool commandLeft();

    // Delivers what has arrived, waiting up to `timeout` (negative: no
    // limit) for more or for the relay's end; returns empty once it has
    // delivered something or the time is up, and the outcome once the relay
    // has ended and what it wrote has been delivered (then on every call).
    // An interrupted wait: on POSIX a signal handler that runs during the
    // wait (one installed without SA_RESTART, or any, as poll is never
    // restarted) makes pump return early, empty, so that the caller can act
    // on it; on Windows no wait of pump's is interrupted (a console control
    // handler runs on a thread of its own), and the caller looks at its flags
    // after each pump, with a timeout short enough for it.
    // A handler that throws: the exception reaches the caller, the bytes of
    // the call that threw count as handed on, and every other byte is
    // delivered by the next pump or wait.
    std::optional<Outcome> pump(const OutputHandler& onOutput, std::chrono::milliseconds timeout);
    // Pumps until the outcome is in.
    Outcome wait(const OutputHandler& onOutput);

    // With Input::pipe: feed or end the child's standard input. writeInput
    // never blocks, and costs time in proportion to its bytes, however many:
    // what the pipe does not take at once is queued and written by pump()
    // and wait() as the child reads. closeInput ends the input once the
    // queue is written; a writeInput after it throws an Error, as does one
    // without Input::pipe. Should every holder of the child's input close it
    // (the child closes it, or ends), the pipe breaks: what is still queued
    // is dropped, and writeInput throws an Error that says so, no later than
    // the first write after the break or the pump that follows it.
    void writeInput(std::string_view bytes);
    void closeInput();
    // Bytes given to writeInput that the pipe has not yet taken (on Windows
    // a write in flight counts until the system has taken it).
    std::size_t pendingInput() const;

    // Stops reading the output channel: the relay's writes then fail, and it
    // goes on reading and dropping the child's output until the output ends.
    void closeOutput();

    long relayProcessId() const;
    // The command's process id once the relay has started it and stored it
    // in the record (the id the library pins the command by): from then on,
    // also after the run's end, when the number may have been given to
    // another process. Empty before, for a command that never started, and
    // where the block holds no record. From any thread.
    std::optional<long> commandProcessId() const;
    const std::string& mappingName() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// Where the package this program was built against keeps its relay: its CMake
// target passes the path, and an empty Options::relay then means that relay.
void rememberPackageRelay(const char* path) noexcept;
#ifdef RELAY_PACKAGE_RELAY
inline const bool packageRelayRemembered = (rememberPackageRelay(RELAY_PACKAGE_RELAY), true);
#endif
} // namespace detail

// Quotes one word so that the relay's splitting of a command line gives it
// back unchanged (the splitting of Windows programs: the C runtime's and
// CommandLineToArgvW's). A word with a blank, a double quote, or a character
// that cmd.exe gives a meaning of its own outside quotes (& | < > ( ) ^) is
// put in double quotes.
std::string quoteWord(std::string_view word);
// Quotes and joins words into one command line. Throws Error for a word that
// cannot be carried (a line feed or a zero byte in it).
//
// What quoting protects: a program that splits its command line as the C
// runtime does gets every word back unchanged, whatever it holds; and where
// cmd.exe reads the line (the program is cmd, or a .bat or .cmd file, which
// Windows runs through cmd unasked), the quotes keep cmd's special
// characters in a word from running anything else ("cmd /c prog R&D.txt"
// passes the file name). What it cannot protect: cmd knows no escaped quote
// (\"), so a word holding " turns cmd's view of all that follows inside
// out, and cmd expands %NAME% (and !NAME! with delayed expansion) even
// within quotes. So where the program is cmd or a batch file, a later word
// that holds ", % or ! (or a carriage return) is refused with an Error
// that names it. Nor can quoting undo what cmd /c does to the command it
// runs (it may strip the first and last quote of it: see cmd /?), nor
// guess how a program that splits its line its own way reads it.
std::string quoteCommandLine(const std::vector<std::string>& words);

} // namespace relay

#endif
