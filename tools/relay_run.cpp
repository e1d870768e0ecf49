// relay-run: runs one command through the relay and writes its output to
// standard output as it arrives. See usage() for the interrupts and the exit
// codes; relay_run_platform.h for what each platform does.
#include "relay/parent.h"
#include "common.h"
#include "relay_run_platform.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr int exitUsage = 2;
constexpr int exitTimedOut = 124;   // as timeout reports a command that it stopped at the deadline
constexpr int exitRelayFailed = 125;
constexpr int exitCannotRun = 126;  // as a shell reports a program it found but could not run
constexpr int exitNotFound = 127;   // as a shell reports a program it did not find
constexpr int exitAborted = 130;    // 128 + SIGINT, as a shell reports an interrupted command
constexpr int exitKilled = 137;     // 128 + SIGKILL, as timeout reports a command that it killed
constexpr int exitReaderGone = 141; // 128 + SIGPIPE, as a shell reports a writer whose reader went
// The command's exit code is not known (a relay older than the extension
// record, a command that closed its output and lives on): a failure of
// relay-run's to tell it, so that "relay-run -- make && deploy" stops.
constexpr int exitCodeUnknown = exitRelayFailed;

// How long one wait of the run lasts before the interrupts and the moment of
// --abort-after are looked at again (a signal cuts it short on POSIX).
constexpr std::chrono::milliseconds pumpStep{20};
// A DURATION beyond this (about 31 years, well within what the clocks and
// timers hold) is never, as 0 is.
constexpr double longestDuration = 1e9;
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
    // Called whenever a job-control stop (Ctrl+Z) has come while the stream
    // is written to, also while a write waits on its reader.
    void onJobStop(std::function<void()> call) { jobStop_ = std::move(call); }

    void operator()(std::string_view bytes) { write(bytes); }

    void write(std::string_view bytes)
    {
        while (!failed() && !stalled_ && !bytes.empty()) {
            if (givingWay_ && relay_run::abortDue()) {
                givingWay_();
            }
            if (jobStop_ && relay_run::jobStopPending()) {
                jobStop_();
            }
            const relay_run::Put put = relay_run::putSome(number_, bytes, stallBound, static_cast<bool>(jobStop_));
            if (put.written > 0) {
                written_ += put.written;
                lastByte_ = bytes[put.written - 1];
                bytes.remove_prefix(put.written);
                continue;
            }
            if (put.stop == relay_run::Put::Stop::none) {
                continue; // the abort became due, or a stop came, during the write: seen to above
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
    std::function<void()> jobStop_;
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

    void onJobStop(std::function<void()> call) { error_.onJobStop(std::move(call)); }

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
    int stopSignal = SIGTERM;         // the deadline's stop (-s); on Windows the Break whatever it holds
    std::optional<double> killAfter;  // seconds after the stop (-k)
    bool preserveStatus = false;
    bool haveCommandLine = false;
    bool haveRelay = false; // --relay named one
    std::string program; // the command line's first word, as the relay splits it
};

// A DURATION as timeout reads it: a decimal number of seconds (a fraction
// and an exponent allowed: 1.5, 2e-3), and s, m, h or d after it for
// seconds, minutes, hours or days. 0, and anything over longestDuration,
// is never: `seconds` is left empty. Returns what is wrong with it, or
// nothing.
std::string takeDuration(const std::string& value, std::optional<double>& seconds)
{
    const std::string_view units = "smhd";
    const double unitSeconds[] = {1, 60, 3600, 86400};
    const std::size_t unit = value.empty() ? std::string::npos : units.find(value.back());
    const std::string number = unit == std::string::npos ? value : value.substr(0, value.size() - 1);
    // Decimal only: strtod would also take "0x10" as 16, "inf", " 1" and "+1".
    const auto digitsAt = [&number](std::size_t at) {
        return std::min(number.find_first_not_of("0123456789", at), number.size()) - at;
    };
    std::size_t at = digitsAt(0);
    std::size_t digits = at;
    if (at < number.size() && number[at] == '.') {
        const std::size_t fraction = digitsAt(at + 1);
        digits += fraction;
        at += 1 + fraction;
    }
    if (digits > 0 && at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
        const std::size_t sign = at + 1 < number.size() && (number[at + 1] == '+' || number[at + 1] == '-') ? 1 : 0;
        const std::size_t exponent = digitsAt(at + 1 + sign);
        at = exponent > 0 ? at + 1 + sign + exponent : std::string::npos; // no digits after the "e"
    }
    if (digits == 0 || at != number.size()) {
        return "needs a DURATION: seconds (a fraction or an exponent allowed), or a number with s, m, h or d "
               "after it (1.5, 2m, 1e3), not \"" +
               value + "\"";
    }
    // Beyond a double's range strtod gives HUGE_VAL: over the longest, so never.
    const double taken = std::strtod(number.c_str(), nullptr) * (unit == std::string::npos ? 1 : unitSeconds[unit]);
    seconds.reset();
    if (taken > 0 && taken <= longestDuration) {
        seconds = taken;
    }
    return std::string();
}

// The options that take a value, with their text in the help.
struct ValueOption {
    const char* name;
    char letter; // its short form (-s), or 0
    const char* value;
    const char* help; // a line feed in it starts a line under the first
    // Takes the value; returns what is wrong with it, or nothing.
    std::string (*take)(Arguments& parsed, const std::string& value);
};

const ValueOption valueOptions[] = {
    {"--command-line", 0, "TEXT", "run TEXT as the command line, as it stands",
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
    {"--relay", 0, "PATH", "the relay to use (default: the one installed with\n"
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
    {"--abort-after", 0, "DURATION", "stop the command once DURATION has passed (0: never)",
     [](Arguments& parsed, const std::string& value) { return takeDuration(value, parsed.abortAfter); }},
    {"--signal", 's', "SIGNAL", "send SIGNAL at the deadline, not TERM",
     [](Arguments& parsed, const std::string& value) {
         std::string wrong;
         if (const std::optional<int> signal = relay_run::stopSignal(value, wrong)) {
             parsed.stopSignal = *signal;
         }
         return wrong;
     }},
    {"--kill-after", 'k', "DURATION", "kill the command's process group DURATION after a\n"
                                      "stop, should it still run (0: never)",
     [](Arguments& parsed, const std::string& value) { return takeDuration(value, parsed.killAfter); }},
    {"--gather", 0, "MICROSECONDS",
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
        const std::string letter = valueOption.letter != 0 ? std::string("-") + valueOption.letter + ", " : "";
        option(letter + valueOption.name + " " + valueOption.value, valueOption.help);
        if (std::string_view(valueOption.name) == "--kill-after") {
            option("--preserve-status", "after the deadline's stop, exit with the command's\n"
                                        "own status rather than 124");
        }
    }
    option("--help", "show this help and exit");
    option("--version", "show the version and exit");
    text += "\n"
            "An option's value is the next word, or follows \"=\" (--abort-after=90s); -s's\n"
            "and -k's may also follow the letter (-sINT), as timeout takes them.\n"
            "\n"
            "DURATION is a number of seconds, a fraction or an exponent allowed (1.5, 1e3),\n"
            "or one with s, m, h or d after it for seconds, minutes, hours or days (90s,\n"
            "2m), as timeout reads it; 0, and anything over 1e9 seconds (some 31 years),\n"
            "is never. SIGNAL is a name, with or without SIG and in any case, or a number\n"
            "(TERM, SIGTERM, 15, RTMIN+1), of a signal that ends a command: not STOP,\n"
            "TSTP, TTIN, TTOU or CONT. On Windows, whose stop is always the Break, -s\n"
            "takes only BREAK.\n"
            "\n"
            "At the deadline the relay sends the command's process group SIGTERM, as\n"
            "timeout does, or the SIGNAL of -s (on Windows the Break), then SIGCONT, and\n"
            "waits up to " + wait + " for the command to end; relay-run then exits with 124,\n"
            "or with --preserve-status with the command's own status. TERM rather than\n"
            "the interrupt: it is what a script written for timeout expects, and it ends\n"
            "what a non-interactive shell started with &, which ignores SIGINT. With -k, a\n"
            "command still running DURATION after the stop (the deadline's, or one that\n"
            "relay-run got) is killed with its process group; after the deadline\n"
            "relay-run then exits with 137 (128 + SIGKILL), as timeout does. Where\n"
            "DURATION is longer than the relay's wait, relay-run waits out the rest once\n"
            "the relay has reported, while any of the command's group is left (what the\n"
            "command writes by then has no reader).\n"
            "Without -k a command still running " + wait + " after the stop is left running,\n"
            "with a line that says so.\n"
            "\n"
            "COMMAND and its ARGs are quoted into one command line that the relay splits\n"
            "back into the same words: at most " + limitText() + ", with no line feed or\n"
            "zero byte in it. The command's output is a pipe, not a terminal: programs\n"
            "show no colour on their own and buffer their output (see the README for the\n"
            "variables that change that).\n"
            "\n"
            "Ctrl+C, Ctrl+\\ (SIGQUIT), SIGTERM or SIGHUP (on Windows Ctrl+C, Ctrl+Break or\n"
            "closing the console) asks for an abort at once, even while standard output is\n"
            "not being read: the relay sends the command's process group the signal that\n"
            "relay-run got (on Windows the Break; for a standard output that fails,\n"
            "SIGINT) and waits up to " + wait + " for the command to end. Meanwhile\n"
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
            "ignored (nohup, a script's background job). Ctrl+Z (SIGTSTP; SIGTTIN and\n"
            "SIGTTOU the same) stops the command's process group and then relay-run,\n"
            "and fg or bg continues both, as job control acts on a command run directly\n"
            "(Windows has none). A standard output that can no longer be written asks\n"
            "for the abort too.\n"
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
            "  137    after the deadline, the command was killed: by -k, or by -s KILL\n"
            "  124    after the deadline, the command ended (with --preserve-status its\n"
            "         own status instead, 128+N for a signal), or it was left running\n"
            "  N      the command's own exit code; a command ended by a signal ends\n"
            "         relay-run by the same signal (no core dump), or else 128+N\n"
            "  125    the command's exit code is not known (a relay that does not report\n"
            "         it, a command that closed its output and runs on): one line says so\n"
            "A command's own 124, 125, 126, 127, 130, 137 or 141 cannot be told from\n"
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
        if (argument == "--preserve-status") {
            parsed.preserveStatus = true;
            continue;
        }
        // A value as the next word, after "=" (--abort-after=90s), or joined
        // to a short form (-sINT), as timeout takes them.
        const bool longForm = argument.rfind("--", 0) == 0;
        const bool shortForm = !longForm && argument.size() >= 2 && argument[0] == '-';
        const std::size_t equals = longForm ? argument.find('=') : std::string::npos;
        const std::string name = shortForm ? argument.substr(0, 2) : argument.substr(0, equals);
        const auto* const valueOption =
            std::find_if(std::begin(valueOptions), std::end(valueOptions), [&](const ValueOption& candidate) {
                return shortForm ? candidate.letter != 0 && argument[1] == candidate.letter : name == candidate.name;
            });
        if (valueOption != std::end(valueOptions)) {
            std::string value;
            if (equals != std::string::npos) {
                value = argument.substr(equals + 1);
            } else if (shortForm && argument.size() > 2) {
                value = argument.substr(2);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                messages.say(name + " needs a value");
                return exitUsage;
            }
            if (const std::string wrong = valueOption->take(parsed, value); !wrong.empty()) {
                messages.say(std::string(name).append(" ").append(wrong));
                return exitUsage;
            }
            continue;
        }
        if (equals != std::string::npos && (name == "--preserve-status" || name == "--help" || name == "--version")) {
            messages.say(name + " takes no value");
            return exitUsage;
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
// not found 127, the reader of standard output gone 141, after the
// deadline's stop 137 (killed) or 124 (with --preserve-status the command's
// own), and else the command's own: its exit code, or the signal that ended
// it, by which relay-run then ends itself. Where none of these can be told,
// 125. What went wrong is said first, whatever the code.
struct Finish {
    const relay::Outcome& outcome;
    const Stream& output;
    Messages& messages;
    const Arguments& arguments;
    bool killed;       // a second interrupt or --kill-after ended the command (Run::kill)
    bool forced;       // --kill-after did
    bool endedLate;    // left running by the relay, it ended before --kill-after's moment
    bool deadline;     // the abort was the deadline's stop (--abort-after)
    bool relayEnded;   // relay-run killed a relay that did not answer
};

std::string endedLateText()
{
    return "the command was still running " + durationText(relay::abortWait) +
           " after the stop, and ended before --kill-after's moment (how, the relay can no longer tell)";
}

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
        if ((leftRunning && !finish.forced) || launchFailed) {
            finish.messages.say(finish.endedLate ? endedLateText() : outcome.describe());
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
    if (finish.deadline && ending != relay::Ending::outputEnded) {
        if (!finish.forced) {
            finish.messages.say(finish.endedLate ? endedLateText() : outcome.describe());
        }
        // Ended by force, by --kill-after or by -s KILL: 137, as timeout
        // gives whatever --preserve-status says.
        if (finish.forced || (outcome.commandSignal && 128 + *outcome.commandSignal == exitKilled)) {
            return exitKilled;
        }
        if (finish.arguments.preserveStatus && outcome.commandExitCode) {
            return static_cast<int>(*outcome.commandExitCode);
        }
        if (finish.arguments.preserveStatus && outcome.commandSignal) {
            return 128 + *outcome.commandSignal; // as timeout, which does not end itself by it here
        }
        return exitTimedOut;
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

// "0.5 s", "90 s" for a DURATION.
std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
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
        std::optional<Clock::time_point> killAt; // --kill-after's moment
        std::optional<Clock::time_point> relayEnded;
        bool deadline = false;
        bool killed = false;
        bool forced = false;
        bool endedLate = false;
        const auto askForTheAbort = [&] {
            if (!abortAsked) {
                // The signal that relay-run got; at the deadline TERM or
                // -s's; for a failed output SIGINT, as a Ctrl+C would.
                deadline = relay_run::interrupts() == 0 && relay_run::abortDue();
                run.requestAbort(relay_run::interrupts() > 0 ? relay_run::firstInterruptSignal()
                                 : deadline                  ? arguments.stopSignal
                                                             : 0);
                abortAsked = Clock::now();
                if (arguments.killAfter) {
                    killAt = *abortAsked + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(*arguments.killAfter));
                }
            }
        };
        // The command and what it started end at once.
        const auto killTheCommand = [&](const std::string& why) {
            killed = true;
            try {
                run.kill();
                messages.say(why + ": the command and its process group were killed");
            } catch (const relay::Error& error) {
                messages.say(why + ", but the command could not be killed: " + error.what());
            }
        };
        // Whether any of the command's group is still there; where that
        // cannot be told, it is taken to be.
        const auto commandLeft = [&] {
            try {
                return run.commandLeft();
            } catch (const relay::Error&) {
                return true;
            }
        };
        // A person's second stop while the abort waits.
        const auto secondStop = [&] {
            const std::optional<Clock::time_point> keyboard = relay_run::latestKeyboardInterrupt();
            return keyboard && *keyboard >= *abortAsked + secondStopGap;
        };
        const std::string forcedWhy = arguments.killAfter ? secondsText(*arguments.killAfter) +
                                                                " after the stop (--kill-after)"
                                                          : std::string();
        // Ctrl+Z: the command's group is stopped, then relay-run, so that
        // the shell's job control acts on the command as on one run directly.
        const auto stopAsTheJob = [&] {
            if (const int number = relay_run::takeJobStop()) {
                relay_run::stopAsTheJob(number, [&](int signal) {
                    try {
                        run.kill(signal);
                    } catch (const relay::Error& error) {
                        messages.say(std::string("job control (Ctrl+Z, fg, bg) could not reach the command: ") +
                                     error.what());
                    }
                });
            }
        };
        output.onJobStop(stopAsTheJob);
        messages.onJobStop(stopAsTheJob);
        // A write that gives way asks for the abort at once, from within the run's delivery.
        output.onGivingWay(askForTheAbort);
        const relay::OutputHandler toOutput = std::ref(output);
        for (;;) {
            if (const std::optional<relay::Outcome> outcome = run.pump(toOutput, pumpStep)) {
                if (outcome->ending() == relay::Ending::abortTimedOut && killAt && !killed) {
                    // Left running by the relay before --kill-after's moment:
                    // its rest is waited out (what the command writes now
                    // has no reader) while any of the command's group is
                    // there, or cut short by a second stop.
                    bool left = true;
                    while (Clock::now() < *killAt && !secondStop() && (left = commandLeft())) {
                        std::this_thread::sleep_for(std::min<Clock::duration>(pumpStep, *killAt - Clock::now()));
                    }
                    if (!left || !commandLeft()) {
                        endedLate = true;
                    } else {
                        forced = Clock::now() >= *killAt;
                        killTheCommand(forced ? forcedWhy : "a second interrupt");
                    }
                }
                // An interrupt or a failed output, should either have asked
                // for the abort, comes first in exitFor.
                return exitFor({*outcome, output, messages, arguments, killed, forced, endedLate, deadline,
                                relayEnded.has_value()});
            }
            stopAsTheJob();
            if (!abortAsked) {
                if (relay_run::abortDue() || output.failed()) {
                    askForTheAbort();
                }
                continue;
            }
            const auto now = Clock::now();
            if (!killed && !relayEnded && secondStop()) {
                killTheCommand("a second interrupt");
            }
            if (!killed && !relayEnded && killAt && now >= *killAt) {
                forced = true;
                killTheCommand(forcedWhy);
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
        // The run has gone, and relay-run ends: a stop is not acted on now.
        output.onJobStop(nullptr);
        messages.onJobStop(nullptr);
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
