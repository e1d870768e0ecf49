// relay-run: runs one command through the relay and writes its output to
// standard output as it arrives. See usage() for the interrupts and the exit
// codes; relay_run_platform.h for what each platform does.
#include "relay/parent.h"
#include "common.h"
#include "relay_run_platform.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr int exitUsage = 2;
constexpr int exitAbortTimedOut = 124;
constexpr int exitRelayFailed = 125;
constexpr int exitCannotRun = 126;  // as a shell reports a program it found but could not run
constexpr int exitNotFound = 127;   // as a shell reports a program it did not find
constexpr int exitAborted = 130;    // 128 + SIGINT, as a shell reports an interrupted command
constexpr int exitReaderGone = 141; // 128 + SIGPIPE, as a shell reports a writer whose reader went
// The command's exit code is not known (a relay older than the extension
// record, a command that closed its output and lives on): a failure of
// relay-run's to tell it, so that "relay-run -- make && deploy" stops.
constexpr int exitCodeUnknown = exitRelayFailed;

// How long one wait of the run lasts before the interrupts and the moment of
// --abort-after are looked at again (a signal cuts it short on POSIX).
constexpr std::chrono::milliseconds pumpStep{20};
// --abort-after beyond this (about 31 years) is never.
constexpr double longestAbortAfter = 1e9;
// During the abort, a standard output that takes nothing for this long is
// given up on, and what the command still writes is dropped (and counted). A
// reader at work, however slow or busy (a terminal scrolling, a pipe into a
// slow filter), takes some bytes well within it; one that takes nothing (a
// pager not scrolled, a terminal held with Ctrl+S, a fifo nobody reads) would
// hold the command's clean-up, and with it the abort, for good. Short
// against the relay's own wait after the interrupt, which the command's
// clean-up needs most of.
constexpr std::chrono::milliseconds stallBound{500};
// A keyboard interrupt this long after the abort began is a person's second
// stop. Copies of one stop come within a few milliseconds (a terminal's
// hang-up and the shell's, a timeout's signal to its child and to its group,
// a make that forwards what its group got); a person who sees the command
// not stopping and presses Ctrl+C again needs longer than this.
constexpr std::chrono::milliseconds secondStopGap{250};
// After the abort, the relay reports within its own waits (for a command
// that is starting, then for the command's end after the interrupt); a relay
// that has not reported this long after the request (stopped by a tracer or
// a debugger, hung) is killed with the command's process group.
constexpr std::chrono::milliseconds answerBound = relay::attachWait + relay::abortWait + std::chrono::milliseconds(3000);
// How long a relay that was killed is waited for before relay-run ends without its outcome.
constexpr std::chrono::milliseconds endingBound{2000};

// "2 s" for the relay's wait after the interrupt.
std::string durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    return std::to_string(duration.count()) + " ms";
}

// One of relay-run's standard streams. Everything goes out while the stream
// takes it; once the abort is due, a stream that has taken nothing for
// stallBound is given up on, and all that comes after is dropped and
// counted, so that what went out is a prefix of the command's output, never
// one with holes. A reader that has gone, or another failure, stops the
// writing for good; it is reported once the run has ended.
class Stream {
public:
    explicit Stream(int number) : number_(number) {}

    // Called whenever the abort is due while the stream is written to (so
    // that it is asked for at once, not once a waiting write is done), and
    // whenever the stream gives way or fails.
    void onGivingWay(std::function<void()> call) { givingWay_ = std::move(call); }

    void operator()(std::string_view bytes) { write(bytes); }

    void write(std::string_view bytes)
    {
        while (!failed() && !stalled_ && !bytes.empty()) {
            if (givingWay_ && relay_run::abortDue()) {
                givingWay_();
            }
            const relay_run::Put put = relay_run::putSome(number_, bytes, stallBound);
            if (put.written > 0) {
                written_ += put.written;
                lastByte_ = bytes[put.written - 1];
                bytes.remove_prefix(put.written);
                continue;
            }
            if (put.stop == relay_run::Put::Stop::none) {
                continue; // the abort became due during the write: asked for above
            }
            if (put.stop == relay_run::Put::Stop::readerGone) {
                readerGone_ = true;
            } else if (put.stop == relay_run::Put::Stop::failed) {
                failure_ = put.failure;
            } else {
                stalled_ = true;
            }
            if (givingWay_) {
                givingWay_();
            }
        }
        if (stalled_) {
            dropped_ += bytes.size();
        }
    }

    bool failed() const { return readerGone_ || !failure_.empty(); }
    bool readerGone() const { return readerGone_; }
    const std::string& failure() const { return failure_; }
    std::size_t written() const { return written_; }
    // Bytes dropped after the stream took nothing during the abort.
    std::size_t dropped() const { return dropped_; }
    // Whether what went out ends mid-line.
    bool midLine() const { return written_ > 0 && lastByte_ != '\n'; }

private:
    int number_;
    std::function<void()> givingWay_;
    bool readerGone_ = false;
    bool stalled_ = false;
    std::string failure_;
    std::size_t written_ = 0;
    std::size_t dropped_ = 0;
    char lastByte_ = '\n';
};

// relay-run's own messages, on standard error, each on a line of its own:
// after output that ended mid-line on the same terminal or file, a line feed
// first.
class Messages {
public:
    explicit Messages(const Stream& output) : output_(output) {}

    void say(const std::string& text)
    {
        if (output_.midLine() && output_.written() != outputAtLastMessage_ && relay_run::outputsShared()) {
            error_.write("\n");
        }
        error_.write("relay-run: " + text + "\n");
        outputAtLastMessage_ = output_.written();
    }

private:
    const Stream& output_;
    Stream error_{2};
    std::size_t outputAtLastMessage_ = 0;
};

struct Arguments {
    relay::Options options;
    std::optional<double> abortAfter; // seconds
    bool haveCommandLine = false;
    bool haveRelay = false; // --relay named one
    std::string program; // the command line's first word, as the relay splits it
};

// The options that take a value, with their text in the help.
struct ValueOption {
    const char* name;
    const char* value;
    const char* help; // a line feed in it starts a line under the first
    // Takes the value; returns what is wrong with it, or nothing.
    std::string (*take)(Arguments& parsed, const std::string& value);
};

const ValueOption valueOptions[] = {
    {"--command-line", "TEXT", "run TEXT as the command line, as it stands",
     [](Arguments& parsed, const std::string& value) {
         // The line feed ends the text in the block, and a zero byte ends it
         // for the relay: the rest would silently not run.
         if (value.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
             return std::string("holds a ") + (value.find('\n') != std::string::npos ? "line feed" : "zero byte") +
                    ", which the relay cannot pass on (join the commands with ; or &&)";
         }
         parsed.options.commandLine = value;
         parsed.haveCommandLine = true;
         return std::string();
     }},
    {"--relay", "PATH", "the relay to use (default: the one installed with\n"
                        "relay-run, else the relay beside it)",
     [](Arguments& parsed, const std::string& value) {
         // Empty would be the library's own default, a relay of the tree
         // relay-run was built in.
         if (value.empty()) {
             return std::string("needs a path, not an empty one");
         }
         parsed.options.relay = relay_run::pathOf(value);
         parsed.haveRelay = true;
         return std::string();
     }},
    {"--abort-after", "SECONDS", "ask for an abort after SECONDS (fractions allowed; 0: none)",
     [](Arguments& parsed, const std::string& value) {
         // Decimal only: strtod would also take "0x10" as 16 and "inf".
         const bool decimal = !value.empty() && value.find_first_not_of("0123456789.") == std::string::npos;
         char* end = nullptr;
         const double seconds = decimal ? std::strtod(value.c_str(), &end) : -1;
         if (!decimal || *end != '\0' || !(seconds >= 0)) {
             return "needs a number of seconds, not \"" + value + "\"";
         }
         // 0 is no abort, as timeout(1) takes a duration of 0.
         if (seconds > 0) {
             parsed.abortAfter = std::min(seconds, longestAbortAfter);
         }
         return std::string();
     }},
    {"--gather", "MICROSECONDS",
     "after the first byte of a burst, wait this long for more\n"
     "and write them out together (default 2000; 0: each\n"
     "byte the moment it arrives)",
     [](Arguments& parsed, const std::string& value) {
         char* end = nullptr;
         const long long microseconds = std::strtoll(value.c_str(), &end, 10);
         if (value.empty() || *end != '\0' || microseconds < 0 || microseconds > 10000000) {
             return "needs microseconds from 0 to 10000000, not \"" + value + "\"";
         }
         parsed.options.gather = std::chrono::microseconds(microseconds);
         return std::string();
     }},
};

// "262144 bytes": a length by the unit of the relay's command-line limit.
std::string lengthText(std::size_t length)
{
#ifdef _WIN32
    return std::to_string(length) + " characters";
#else
    return std::to_string(length) + " bytes";
#endif
}

std::string limitText()
{
    return lengthText(relay::maxCommandLine);
}

std::string usage()
{
    const std::string wait = durationText(relay::abortWait);
    std::string text = "Usage: relay-run [OPTIONS] [--] COMMAND [ARG...]\n"
                       "       relay-run [OPTIONS] --command-line TEXT\n"
                       "Runs COMMAND through the relay and writes everything it writes to its standard\n"
                       "output and standard error, unchanged and in order, to standard output.\n"
                       "\n"
                       "Options:\n";
    constexpr std::size_t column = 25;
    const auto option = [&](const std::string& words, const std::string& help) {
        std::string line = "  " + words;
        line.resize(std::max(column, line.size() + 2), ' ');
        for (const char c : help) {
            line += c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, c);
        }
        text += line + "\n";
    };
    for (const ValueOption& valueOption : valueOptions) {
        option(std::string(valueOption.name) + " " + valueOption.value, valueOption.help);
    }
    option("--help", "show this help and exit");
    option("--version", "show the version and exit");
    text += "\n"
            "COMMAND and its ARGs are quoted into one command line that the relay splits\n"
            "back into the same words: at most " + limitText() + ", with no line feed or\n"
            "zero byte in it. The command's output is a pipe, not a terminal: programs\n"
            "show no colour on their own and buffer their output (see the README for the\n"
            "variables that change that).\n"
            "\n"
            "Ctrl+C, Ctrl+\\ (SIGQUIT), SIGTERM or SIGHUP (on Windows Ctrl+C, Ctrl+Break or\n"
            "closing the console) asks for an abort at once, even while standard output is\n"
            "not being read: the relay sends the command's process group the signal that\n"
            "relay-run got (on Windows the Break; for --abort-after and a standard output\n"
            "that fails, SIGINT) and waits up to " + wait + " for the command to end. Meanwhile\n"
            "relay-run passes on all that the command writes, while standard output takes\n"
            "bytes; one that takes nothing for " + durationText(stallBound) + " is given up on, and a line says\n"
            "how many bytes were dropped. Then relay-run ends itself by the signal it got,\n"
            "so that a shell sees the interrupt (on Windows it exits with 130). A second\n"
            "Ctrl+C or Ctrl+\\ (on Windows Ctrl+C or Ctrl+Break) " + durationText(secondStopGap) + " or more after the\n"
            "abort began kills the command and what it started at once; SIGTERM and\n"
            "SIGHUP never do, since one stop often comes twice (a closed terminal's\n"
            "hang-up and the shell's, timeout's TERM to relay-run and to its group). A\n"
            "relay that has not reported within about 3 s of the abort (5 s on Windows;\n"
            "at the latest " + durationText(answerBound) + ") is killed with the command's process group, and\n"
            "a line says so. A signal that was ignored when relay-run started stays\n"
            "ignored (nohup, a script's background job). Ctrl+Z\n"
            "stops relay-run alone: the command, in a process group of its own, runs on\n"
            "until its output fills the pipe. --abort-after, and a standard output that\n"
            "can no longer be written, ask for the abort too.\n"
            "\n"
            "The command reads relay-run's standard input, or nothing when that is a\n"
            "terminal. It runs without a controlling terminal (POSIX): a command that\n"
            "opens the terminal itself (a password prompt, read </dev/tty) fails at once\n"
            "instead of waiting for ever in the background.\n"
            "\n"
            "Exit status: the first of these that applies.\n"
            "  2      bad usage, a command line with a line feed or a zero byte included\n"
            "  126    the command line is longer than " + limitText() + " (Argument list too\n"
            "         long); nothing was started\n"
            "  (signal) after SIGINT, SIGTERM, SIGHUP or SIGQUIT relay-run dies of that\n"
            "         signal once the relay has reported (a shell shows 130, 143, 129 or\n"
            "         131; on Windows the exit code is 130), whatever else failed, with a\n"
            "         line first if the command was left running or something failed\n"
            "  125    relay-run failed, or the relay did (also when a signal killed it),\n"
            "         standard output included (see the message)\n"
            "  126    the program exists but could not be run (a directory, a file that\n"
            "         is not executable)\n"
            "  127    the program was not found, or a script's \"#!\" interpreter was not\n"
            "         (bad interpreter)\n"
            "  141    the reader of standard output went away; the command was aborted\n"
            "  130    --abort-after: the command ended after the abort\n"
            "  124    --abort-after: the command was still running " + wait + " after the abort;\n"
            "         it was left running\n"
            "  N      the command's own exit code; a command ended by a signal ends\n"
            "         relay-run by the same signal (no core dump), or else 128+N\n"
            "  125    the command's exit code is not known (a relay that does not report\n"
            "         it, a command that closed its output and runs on): one line says so\n"
            "A command's own 124, 125, 126, 127, 130 or 141 cannot be told from\n"
            "relay-run's. If relay-run itself is killed, the relay aborts the command.\n";
    return text;
}

int outputFailed(const Stream& output, Messages& messages, const std::string& more = "")
{
    if (output.readerGone()) {
        return exitReaderGone;
    }
    messages.say("writing to standard output: " + output.failure() + more);
    return exitRelayFailed;
}

// Returns the exit code to end with at once, or nothing to run.
std::optional<int> parse(const std::vector<std::string>& argv, Arguments& parsed, Stream& output, Messages& messages)
{
    const std::size_t argc = argv.size();
    // A few large writes instead of one per byte; 2 ms is not to be seen on
    // a terminal.
    parsed.options.gather = std::chrono::microseconds(2000);
    std::size_t i = 1;
    for (; i < argc; ++i) {
        const std::string& argument = argv[i];
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument == "--help" || argument == "--version") {
            output.write(argument == "--help" ? usage() : std::string("relay-run ") + RELAY_VERSION + "\n");
            return output.failed() ? outputFailed(output, messages) : 0;
        }
        const auto* const valueOption =
            std::find_if(std::begin(valueOptions), std::end(valueOptions),
                         [&](const ValueOption& candidate) { return argument == candidate.name; });
        if (valueOption != std::end(valueOptions)) {
            if (i + 1 >= argc) {
                messages.say(argument + " needs a value");
                return exitUsage;
            }
            if (const std::string wrong = valueOption->take(parsed, argv[++i]); !wrong.empty()) {
                messages.say(std::string(argument).append(" ").append(wrong));
                return exitUsage;
            }
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            messages.say("unknown option " + argument + " (see --help)");
            return exitUsage;
        }
        break;
    }
    const std::vector<std::string> words(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
    if (parsed.haveCommandLine == !words.empty()) {
        messages.say("give either a COMMAND or --command-line TEXT (see --help)");
        return exitUsage;
    }
    if (!parsed.haveCommandLine) {
        try {
            parsed.options.commandLine = relay::quoteCommandLine(words);
        } catch (const relay::Error& error) {
            messages.say(error.what());
            return exitUsage;
        }
    }
    parsed.program = parsed.haveCommandLine ? relay::detail::firstWord(parsed.options.commandLine) : words.front();
    if (const std::size_t length = relay_run::commandLength(parsed.options.commandLine);
        length > relay::maxCommandLine) {
        messages.say("the command line is " + lengthText(length) + " long, over the relay's limit of " + limitText() +
                     " (Argument list too long); nothing was started");
        return exitCannotRun;
    }
    if (!parsed.haveRelay) {
        const relay_run::RelayPlace place = relay_run::relayBesideUs();
        if (place.path.empty()) {
            messages.say("cannot tell where relay-run itself is, to find the relay that came with it (" +
                         place.problem + "); name the relay with --relay PATH");
            return exitRelayFailed;
        }
        parsed.options.relay = place.path;
    }
    return std::nullopt;
}

// The exit code, in this order: an interrupt that relay-run got (it ends
// itself by that signal), relay-run's own failure or the relay's 125
// (standard output included), a program that could not be run 126 or was
// not found 127, the reader of standard output gone 141, --abort-after 130
// or 124, and else the command's own: its exit code, or the signal that
// ended it, by which relay-run then ends itself. Where none of these can be
// told, 125. What went wrong is said first, whatever the code.
struct Finish {
    const relay::Outcome& outcome;
    const Stream& output;
    Messages& messages;
    const Arguments& arguments;
    bool killed;       // a second interrupt ended the command (Run::kill)
    bool abortAfter;   // the abort was asked for by --abort-after
    bool relayEnded;   // relay-run killed a relay that did not answer
};

int exitFor(const Finish& finish)
{
    const relay::Outcome& outcome = finish.outcome;
    const relay::Ending ending = outcome.ending();
    const bool relayFailed = ending == relay::Ending::channelFailed || ending == relay::Ending::notAttached ||
                             ending == relay::Ending::relayDied || ending == relay::Ending::unexpected;
    const bool relayKilledByUs = finish.relayEnded && ending == relay::Ending::relayDied;
    const bool outputFailure = finish.output.failed() && !finish.output.readerGone();
    if (finish.output.dropped() > 0) {
        finish.messages.say(std::to_string(finish.output.dropped()) +
                            " bytes of the command's output were dropped: standard output took nothing for " +
                            durationText(stallBound) + " during the abort");
    }
    if (relayKilledByUs) {
        finish.messages.say("the relay did not report within " + durationText(answerBound) +
                            " of the abort: it and the command's process group were killed");
    } else if (relayFailed && !finish.killed) {
        // On Windows Run::kill ends the relay with its job: no failure of its own.
        finish.messages.say(outcome.describe());
    }
    if (outputFailure) {
        finish.messages.say("writing to standard output: " + finish.output.failure() +
                            (relayFailed ? std::string() : "; " + outcome.describe()));
    }
    const bool leftRunning = ending == relay::Ending::abortTimedOut;
    const bool launchFailed = ending == relay::Ending::launchFailed;
    if (relay_run::interrupts() > 0) {
        // Also after a failed output: a terminal that hangs up fails the
        // writes and sends the hang-up, and a shell expects the signal.
        if (leftRunning || launchFailed) {
            finish.messages.say(outcome.describe());
        }
        relay_run::endByInterrupt(exitAborted);
    }
    if ((relayFailed && !finish.killed) || relayKilledByUs || outputFailure) {
        return exitRelayFailed;
    }
    if (launchFailed) {
        finish.messages.say(outcome.describe());
        return relay_run::programExists(finish.arguments.program) ? exitCannotRun : exitNotFound;
    }
    if (finish.output.readerGone()) {
        if (leftRunning) {
            finish.messages.say(outcome.describe());
        }
        return exitReaderGone;
    }
    if (finish.abortAfter && ending != relay::Ending::outputEnded) {
        finish.messages.say(outcome.describe());
        return leftRunning ? exitAbortTimedOut : exitAborted;
    }
    if (outcome.commandExitCode) {
        return static_cast<int>(*outcome.commandExitCode);
    }
    if (outcome.commandSignal) {
        relay_run::endBySignal(*outcome.commandSignal);
    }
    finish.messages.say(outcome.describe() + "; relay-run exits with " + std::to_string(exitCodeUnknown));
    return exitCodeUnknown;
}

// The abort, sending the command the signal that relay-run got (0: SIGINT).
void requestAbortWith(relay::Run& run, int signal)
{
    run.requestAbort(signal);
}

int runRelayRun(const std::vector<std::string>& argv)
{
    using Clock = std::chrono::steady_clock;
    Stream output(1);
    Messages messages(output);
    Arguments arguments;
    if (const std::optional<int> early = parse(argv, arguments, output, messages)) {
        return *early;
    }
    // A Ctrl+C typed at the terminal must reach us, not the relay, which has
    // no handler and would end with no report: a process group (and on
    // Windows a hidden console) of its own. On POSIX also no controlling
    // terminal, so that a command opening the terminal fails at once rather
    // than being stopped for good in a background group.
    arguments.options.ownProcessGroup = true;
    arguments.options.ownConsole = true;
    arguments.options.noTerminal = true;
    arguments.options.input = relay_run::inputIsTerminal() ? relay::Input::null : relay::Input::inherit;
    // relay-run killed outright (SIGKILL, a parent's timeout) takes the
    // command with it; and what the command says while it stops reaches the
    // terminal, as without relay-run.
    arguments.options.abortWhenParentGone = true;
    arguments.options.passOnDuringAbort = true;
    try {
        relay::Run run(arguments.options);
        if (arguments.abortAfter) {
            relay_run::abortAt(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(*arguments.abortAfter)));
        }
        std::optional<Clock::time_point> abortAsked;
        std::optional<Clock::time_point> relayEnded;
        bool killed = false;
        const auto askForTheAbort = [&] {
            if (!abortAsked) {
                // The signal that was asked for; --abort-after and a failed
                // output send SIGINT, as a Ctrl+C would.
                requestAbortWith(run, relay_run::interrupts() > 0 ? relay_run::firstInterruptSignal() : 0);
                abortAsked = Clock::now();
            }
        };
        // A write that gives way asks for the abort at once, from within the run's delivery.
        output.onGivingWay(askForTheAbort);
        const relay::OutputHandler toOutput = std::ref(output);
        for (;;) {
            if (const std::optional<relay::Outcome> outcome = run.pump(toOutput, pumpStep)) {
                // An interrupt or a failed output, should either have asked
                // for the abort, comes first in exitFor.
                return exitFor({*outcome, output, messages, arguments, killed,
                                abortAsked && arguments.abortAfter.has_value(), relayEnded.has_value()});
            }
            if (!abortAsked) {
                if (relay_run::abortDue() || output.failed()) {
                    askForTheAbort();
                }
                continue;
            }
            const auto now = Clock::now();
            const std::optional<Clock::time_point> keyboard = relay_run::latestKeyboardInterrupt();
            if (!killed && !relayEnded && keyboard && *keyboard >= *abortAsked + secondStopGap) {
                // A person's second stop while the abort waits: the command
                // and what it started end at once.
                killed = true;
                try {
                    run.kill();
                    messages.say("a second interrupt: the command and its process group were killed");
                } catch (const relay::Error& error) {
                    messages.say(std::string("a second interrupt, but the command could not be killed: ") +
                                 error.what());
                }
            }
            if (!relayEnded && now >= *abortAsked + answerBound) {
                relayEnded = now;
                try {
                    run.kill();
                } catch (const relay::Error& error) {
                    messages.say(std::string("the relay does not report, and the command could not be killed: ") +
                                 error.what());
                }
                if (const std::string failure = relay_run::killRelay(run.relayProcessId()); !failure.empty()) {
                    messages.say("the relay does not report, and it could not be killed: " + failure);
                }
            }
            if (relayEnded && now >= *relayEnded + endingBound) {
                messages.say("the relay (process " + std::to_string(run.relayProcessId()) +
                             ") would not end after it was killed; relay-run ends without its report");
                if (relay_run::interrupts() > 0) {
                    relay_run::endByInterrupt(exitAborted);
                }
                relay_run::endWithout(exitRelayFailed);
            }
        }
    } catch (const std::exception& error) {
        messages.say(error.what());
        return exitRelayFailed;
    }
}

} // namespace

#ifdef _WIN32
// The arguments as Unicode, passed on as UTF-8.
extern "C" int wmain(int argc, wchar_t** argv)
#else
int main(int argc, char** argv)
#endif
{
    relay_run::watchInterrupts();
    return runRelayRun(relay_run::argumentsOf(argc, argv));
}
