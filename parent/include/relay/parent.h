// The parent side of the relay: creates the control block and the output
// channel, starts the relay, delivers the child's bytes as they arrive, can
// ask for an abort, and reports the outcome as the relay left it.
//
//     relay::Options options;
//     options.relay = "/usr/bin/relay";
//     options.commandLine = relay::quoteCommandLine({"make", "-j8"});
//     relay::Run run(options);
//     relay::Outcome outcome = run.wait([](std::string_view bytes) { show(bytes); });
//     if (outcome.ending() != relay::Ending::outputEnded) report(outcome.describe());
//
// Errors of the parent side itself (a call that failed, bad options) are
// thrown as relay::Error with the call and the system's text in the message.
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

namespace relay {

// The status byte's values, as the relay stores them at the end of a run.
namespace status {
inline constexpr std::uint8_t outputEnded = 0x00;
inline constexpr std::uint8_t abortTimeout = 0xFB;
inline constexpr std::uint8_t channelFailed = 0xFC;
inline constexpr std::uint8_t launchFailed = 0xFD;
inline constexpr std::uint8_t aborted = 0xFE;
} // namespace status

inline constexpr std::uint8_t markerAttached = 0xF6;
inline constexpr char abortRequest = 'x';
inline constexpr std::size_t commandOffset = 3;
// The relay's buffer holds 2000 bytes with the closing zero byte.
inline constexpr std::size_t maxCommandLine = 1999;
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
    channelFailed, // the relay could not use its output channel or make its pipe
    notAttached,   // the relay failed before attaching to the control block
    relayDied,     // the relay was ended by a signal: no outcome was stored
    unexpected,    // a combination the relay never produces
};

const char* toString(Ending ending);

struct Outcome {
    // The block's first two bytes after the run; empty where the block was
    // too small to hold them.
    std::optional<std::uint8_t> status;
    std::optional<std::uint8_t> marker;
    // The relay's exit code, or the signal that ended it (POSIX).
    std::optional<std::uint32_t> exitCode;
    std::optional<int> signal;
    // The stream ended with the relay's closing zero byte (not delivered as output).
    bool zeroByte = false;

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
    std::filesystem::path relay;
    // The command line for the child, without the line feed that ends it in
    // the block; at most maxCommandLine bytes. See quoteCommandLine.
    std::string commandLine;
    // The block's exact bytes, in place of the one made from commandLine and
    // the initial values below: for parents that need a block of their own.
    std::optional<std::string> controlBlock;
    // The mapping object's name; by default a unique one is made up. On
    // POSIX systems a name begins with "/".
    std::optional<std::string> mappingName;
    std::uint8_t initialStatus = 0xFF; // no status the relay stores
    std::uint8_t initialMarker = 0x00;
    Input input = Input::null;
    // Start the relay in a process group of its own, so that an interrupt
    // typed at the parent's terminal cannot end it before it can report.
    bool ownProcessGroup = true;
    // Windows: give the relay a hidden console of its own, which its child
    // shares, so that a Ctrl+C typed at the parent's console cannot reach it.
    // (A relay always gets a hidden console when the parent has none.)
    bool ownConsole = false;
    // The relay starts with its standard output and standard error closed.
    bool closeRelayOutputs = false;
    // The number under which the relay finds the output channel (POSIX); -1
    // leaves the choice to the library.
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
    ~Run(); // a run still going is ended: the relay is killed, its child left alone
    Run(Run&&) noexcept;
    Run& operator=(Run&&) noexcept;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Writes the abort request into the block. The relay sees it after the
    // next byte the child writes.
    void requestAbort();

    // Delivers what has arrived, waiting up to `timeout` for more or for the
    // relay's end; returns the outcome once the relay has ended and what it
    // wrote has been delivered. Returns early, empty, if a signal arrives.
    std::optional<Outcome> pump(const OutputHandler& onOutput, std::chrono::milliseconds timeout);
    // Pumps until the outcome is in.
    Outcome wait(const OutputHandler& onOutput);

    // With Input::pipe: feed or end the child's standard input.
    void writeInput(std::string_view bytes);
    void closeInput();

    // Stops reading the output channel: the relay's writes then fail, and it
    // goes on reading and dropping the child's output until the output ends.
    void closeOutput();

    long relayProcessId() const;
    const std::string& mappingName() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Quotes one word so that the relay's splitting of a command line gives it
// back unchanged.
std::string quoteWord(std::string_view word);
// Quotes and joins words into one command line. Throws Error for a word that
// cannot be carried (a line feed or a zero byte in it).
std::string quoteCommandLine(const std::vector<std::string>& words);

} // namespace relay

#endif
