/*
 * Turns what was gathered about a finished relay into one Ending and a sentence for people.
 * Outcome::ending decides from the way the relay exited, then from the status and marker it
 * stored, and describe builds its text around that decision. The helpers between them format
 * single parts: bytes, waits, the relay's error text and the command's own fate. Nothing here
 * changes the Outcome, so ending can be asked repeatedly and gives the same answer while the
 * fields stay as they are.
 */
#include "common.h"

#include <cstdio>
#include <string>

namespace relay {

const char* toString(Ending ending)
{
    // There is no default case, so compilers that check switches over enums can point out an
    // Ending without a text. The return below serves values outside the enum.
    switch (ending) {
    case Ending::outputEnded: return "output ended";
    case Ending::aborted: return "aborted";
    case Ending::abortTimedOut: return "abort timed out";
    case Ending::launchFailed: return "launch failed";
    case Ending::channelFailed: return "channel failed";
    case Ending::notAttached: return "relay failed before attaching";
    case Ending::relayDied: return "relay died";
    case Ending::unexpected: return "unexpected outcome";
    }
    return "unknown";
}

Ending Outcome::ending() const
{
    // This comes before every other test: once the relay was killed, a status it stored earlier no
    // longer decides the ending.
    if (signal || relayKilled) {
        return Ending::relayDied;
    }
    if (!exitCode) {
        // The relay's exit was collected elsewhere in the host program. What
        // it stored, and whether its stream was closed, still tell the ending.
        if (marker != markerAttached) return Ending::notAttached;
        if (status == status::launchFailed) return Ending::launchFailed;
        if (status == status::channelFailed) return Ending::channelFailed;
        // The closing zero byte shows that the relay ended as it stored; a
        // parent that stopped reading (closeOutput) cannot have seen it, and
        // then the block alone tells.
        const bool closed = zeroByte || outputClosed;
        // These three need the closed stream as well, unlike the two failures above, which are
        // believed from the status alone. Without it, the same status ends as unexpected.
        if (closed && status == status::outputEnded) return Ending::outputEnded;
        if (closed && status == status::aborted) return Ending::aborted;
        if (closed && status == status::abortTimeout) return Ending::abortTimedOut;
        return Ending::unexpected;
    }
    // An exit code of 0 is believed only together with one of these three statuses. With
    // launchFailed stored, for example, exit code and status contradict each other and the ending
    // is unexpected. The marker is not consulted here.
    if (*exitCode == 0) {
        if (status == status::outputEnded) return Ending::outputEnded;
        if (status == status::aborted) return Ending::aborted;
        if (status == status::abortTimeout) return Ending::abortTimedOut;
        return Ending::unexpected;
    }
    // The marker is tested first because the status means nothing from a relay that never
    // attached. An aborted status fits this exit code only when no command was started; with
    // another command state it falls through to unexpected.
    if (*exitCode == relayFailureExitCode) {
        if (marker != markerAttached) return Ending::notAttached;
        if (status == status::launchFailed) return Ending::launchFailed;
        if (status == status::channelFailed) return Ending::channelFailed;
        // A relay whose parent was already gone (the parent's end is its
        // abort request) started nothing.
        if (status == status::aborted && commandState == RELAY_COMMAND_NOT_STARTED) return Ending::aborted;
    }
    return Ending::unexpected;
}

namespace {

std::string hexByte(const std::optional<std::uint8_t>& value)
{
    if (!value) {
        return "none";
    }
    char text[8];
    // Two digits at least, so 10 shows as 0x0A. The longest text, 0xFF, needs five bytes with its
    // terminator.
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(*value));
    return text;
}

// A wait as a reader says it ("2 s").
std::string secondsText(std::chrono::milliseconds wait)
{
    const auto ms = wait.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[16];
        // The remainder is padded to three digits before zeros are trimmed, which keeps its place
        // value: 2050 ms gives .050, then .05, and so "2.05 s". An unpadded 50 would read as half
        // a second.
        std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(ms % 1000));
        std::string digits = fraction;
        // The loop stops before the point, because the remainder is not zero here and so has at
        // least one other digit.
        while (digits.back() == '0') {
            digits.pop_back();
        }
        text += digits;
    }
    return text + " s";
}


// What the relay wrote to its standard error, on one line.
std::string oneLine(const std::string& text)
{
    std::string line;
    for (const char c : text) {
        // Line breaks stay visible as bars: the lines a and b, each with its line feed, give "a |
        // b" once the trailing bar is trimmed below.
        if (c == '\n') {
            line += " | ";
        } else if (c == '\r' || c == '\t') {
            line += ' ';
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            line += '?';
        } else {
            line += c;
        }
    }
    // The trimming cannot tell its own bars from those in the relay's text, so a bar that ended
    // the original goes too.
    while (!line.empty() && (line.back() == ' ' || line.back() == '|')) {
        line.pop_back();
    }
    return line;
}

// What the record says of the command's own ending, for a run whose command
// ran: "; the command exited with code 3", or why that is not known.
std::string commandText(const Outcome& outcome)
{
    // The ending is needed beside the command state, since the same state can be news for one
    // ending and a repetition for another.
    const Ending seen = outcome.ending();
    if (seen != Ending::outputEnded && seen != Ending::aborted && seen != Ending::abortTimedOut &&
        (outcome.commandState == RELAY_COMMAND_NOT_REPORTED || outcome.commandState == RELAY_COMMAND_NOT_STARTED)) {
        return ""; // no command ran, or the relay failed: said already
    }
    // Tested before the state is read, because without a record the state says nothing about the
    // command.
    if (!outcome.hasRecord) {
        return "; the command's exit code is not known: the control block holds no extension record";
    }
    switch (outcome.commandState) {
    case RELAY_COMMAND_EXITED:
        return "; the command exited with code " + std::to_string(outcome.commandExitCode.value_or(0));
    case RELAY_COMMAND_SIGNALLED:
        return "; the command was ended by signal " + std::to_string(outcome.commandSignal.value_or(0));
    case RELAY_COMMAND_RUNNING:
        if (seen == Ending::abortTimedOut) {
            return ""; // said already: it was left running
        }
        return "; the command was still running when the relay ended, so its exit code is not known";
    case RELAY_COMMAND_UNKNOWN: return "; the relay could not learn how the command ended";
    case RELAY_COMMAND_NOT_STARTED: return ""; // a failed launch: said already
    case RELAY_COMMAND_NOT_REPORTED:
        return "; the relay reported nothing of the command's exit code (a relay older than the extension "
               "record?)";
    // A state stored by a relay with more states than this library knows is shown by its number
    // instead of being mapped to a known one.
    default: return "; the relay stored a command state " + std::to_string(outcome.commandState) + " that this "
                    "library does not know";
    }
}

} // namespace

// The text grows in a fixed order: the ending, the command's own fate, the raw values in
// parentheses, and last the relay's error text. A good run might read "the command's output ended;
// the command exited with code 3 (status ..., marker ..., relay exit code 0, stream closed)".
std::string Outcome::describe() const
{
    std::string text;
    switch (ending()) {
    case Ending::outputEnded: text = "the command's output ended"; break;
    case Ending::aborted: text = "an abort was requested and the command ended within the relay's wait"; break;
    case Ending::abortTimedOut:
        text = "the command was asked to abort but was still running " + secondsText(abortWait) + " later; it was left running";
        if (commandProcessGroup) {
#ifdef _WIN32
            text += " (process " + std::to_string(*commandProcessGroup) + ")";
#else
            // The minus before the number makes kill address the whole group, and the -- keeps
            // that number from being read as an option.
            text += " (process group " + std::to_string(*commandProcessGroup) + ": kill -- -" +
                    std::to_string(*commandProcessGroup) + " ends it)";
#endif
        }
        break;
    case Ending::launchFailed:
        text = "the command could not be started";
        if (!launchProblem.empty()) {
            text += ": " + launchProblem;
        }
        break;
    case Ending::channelFailed:
        // The record tells a command that ran (its ending stored) from one
        // that never started; without a record either may be meant.
        if (hasRecord && (commandState == RELAY_COMMAND_EXITED || commandState == RELAY_COMMAND_SIGNALLED ||
                          commandState == RELAY_COMMAND_RUNNING || commandState == RELAY_COMMAND_UNKNOWN)) {
            text = "the command ran, but the relay could not pass all of its output on: a write to the output "
                   "channel failed (bytes were lost) or a read of the relay's pipe failed (the output was cut "
                   "short there)";
        } else if (hasRecord) {
            text = "the relay could not use its output channel or create its pipe";
        } else {
            text = "the relay could not use its output channel or create its pipe, or could not pass all of the "
                   "command's output on (a write to the channel failed and bytes were lost, or a read of its pipe "
                   "failed)";
        }
        break;
    case Ending::notAttached: text = "the relay failed before it attached to the control block (bad arguments, or the block could not be opened or mapped)"; break;
    case Ending::relayDied:
        // Asked before the signal, because a relay killed by the library may have a signal
        // recorded too, and the message should name the library as the cause.
        if (relayKilled) {
            text = "the relay did not end within " + secondsText(detail::answerWait) +
                   " of the abort request, so the library killed it" +
                   (commandGroupEnded ? " and the command's process group" : "") +
                   "; the command's output may be incomplete";
        } else {
            text = "the relay was killed by " +
                   (signal ? "signal " + std::to_string(*signal) : std::string("something outside it")) +
                   " before it could report" +
                   (commandGroupEnded ? "; the library ended the command's process group" : "") +
                   "; the command's output may be incomplete";
        }
        break;
    case Ending::unexpected: text = "the relay ended in a way it never should"; break;
    }
    text += commandText(*this);
    text += " (status " + hexByte(status) + ", marker " + hexByte(marker);
    // With a signal and no exit code, neither part is added, as the signal is told above.
    if (exitCode) {
        text += ", relay exit code " + std::to_string(*exitCode);
    } else if (!signal) {
        text += ", relay exit code unknown: reaped elsewhere in this program";
    }
    // A closing zero byte that was seen outweighs outputClosed, so a stream read to its end is
    // called closed even if the parent closed it later.
    text += zeroByte ? ", stream closed)" : outputClosed ? ", output not read to its end)" : ", no closing zero byte)";
    const Ending seen = ending();
    // The relay's own error text is added only when something went wrong on its side; after the
    // three regular endings it is left out.
    if (!relayError.empty() && seen != Ending::outputEnded && seen != Ending::aborted && seen != Ending::abortTimedOut) {
        text += "; the relay's standard error: " + oneLine(relayError);
    }
    return text;
}

} // namespace relay
