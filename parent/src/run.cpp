// The run's lifecycle, the same on every platform: the block made and named,
// the relay started, its output pumped, the outcome finished, a dropped run
// abandoned. Each concern of a run is a part of its own, which the steps
// here call: the block under its name (run_block.h), the output as the
// caller gets it (output.h) and its gathering (gathering.h), the child's
// input queue (input_queue.h), the relay's standard error (diagnostics.h),
// the abort's clock and bounds (abort_clock.h), the command's pin and kill
// (command.h), the relay's end and the outcome read (relay_end.h). What a
// run needs of the system is in platform.h.
#include "abort_clock.h"
#include "command.h"
#include "common.h"
#include "diagnostics.h"
#include "gathering.h"
#include "input_queue.h"
#include "output.h"
#include "platform.h"
#include "relay_end.h"
#include "run_access.h"
#include "run_block.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace relay {

using detail::Clock;

struct Run::Impl {
    Options options;
    // The process that started the run: in any other (a fork's child) the
    // run's copy does nothing to the run.
    long creator = detail::currentProcessId();
    std::filesystem::path relayPath;
    detail::RunBlock block;
    std::unique_ptr<detail::RelayProcess> relay;
    // The parts, one concern each.
    detail::Output output;
    detail::Gathering gathering;
    detail::InputQueue input;
    detail::Diagnostics diagnostics; // the relay's standard error
    detail::AbortClock abortClock;
    detail::Command command;   // its pin, its group's end, its kill
    detail::RelayEnd relayEnd; // its exit, and the outcome read

    explicit Impl(const Options& given) : options(given)
    {
        detail::checkText(options);
        detail::checkOptions(options);
        detail::ParentIdentity parent(!options.controlBlock && options.abortWhenParentGone);
        const std::string bytes = detail::blockBytes(options, parent.value());
        detail::checkWorkingDirectory(options);
        relayPath = detail::relayToRun(options);
        detail::removeStaleBlocks();
        {
            // From the block's making to the relay's start nothing but
            // SIGKILL ends us: once started, the relay removes the name.
            const detail::SignalsHeld held;
            block.create(bytes, options.mappingName);
            if (options.abortAfter && options.abortAfter->count() == 0) {
                // Asked for before the start, the request stands in the
                // block when the relay first looks: it is acted on before
                // the command's first byte, while the command is still
                // starting up (a shell that has printed may be forking its
                // next command, which the interrupt would then miss).
                abortClock.ask(block);
            }
            relay = std::make_unique<detail::RelayProcess>(options, relayPath, block.name(), parent);
        }
        parent.release(); // the relay holds its own copy now
        if (options.abortAfter) {
            abortClock.setDeadline(*options.abortAfter);
        }
        command.start(block);
    }

    bool startedHere() const { return creator == detail::currentProcessId(); }
    void requireHere(const char* call) const
    {
        if (!startedHere()) {
            throw Error(std::string(call) + ": this run was started by process " + std::to_string(creator) +
                        ", not by this one (a fork's copy of it does nothing to the run)");
        }
    }
    void giveUpOnTheRelay();
    void letGo() noexcept;

    void handOn(std::string_view bytes, const OutputHandler& onOutput);
    bool readChannel(const OutputHandler& onOutput);
    bool handHeld(const OutputHandler& onOutput);
    bool channelWatched(Clock::time_point now) const;
    Outcome finish(const OutputHandler& onOutput);
    std::optional<Outcome> pump(const OutputHandler& onOutput, std::chrono::milliseconds timeout);
    void abandon() noexcept;

    // The pollable (run_access.h), kept in step with what the next pump
    // would wait for after every call that changes it.
    static Impl& of(Run& run) { return *run.impl_; }
    std::optional<Clock::time_point> nextDue() const;
    void arrangePollable();
};

// The earliest of the deadlines a wait must not sleep past: the
// gathering's (or the end of its rest), the run's abort, a relay that does
// not answer, a look for the command to pin.
std::optional<Clock::time_point> Run::Impl::nextDue() const
{
    std::optional<Clock::time_point> due = gathering.nextWake();
    const auto earlier = [&due](const std::optional<Clock::time_point>& other) {
        if (other && (!due || *other < *due)) {
            due = other;
        }
    };
    if (!relayEnd.ended()) {
        earlier(abortClock.deadline());
        earlier(abortClock.answerDue());
        earlier(command.nextLook());
    }
    return due;
}

void Run::Impl::arrangePollable()
{
#ifndef _WIN32
    if (!startedHere()) {
        return;
    }
    relay->arrange(channelWatched(Clock::now()), input.waitsFor(*relay), nextDue(), relayEnd.ended());
#endif
}

// The channel is watched but while a gathering rests after a small read.
bool Run::Impl::channelWatched(Clock::time_point now) const
{
    return relay->isOpen(detail::RelayProcess::Pipe::channel) && !gathering.resting(now);
}

bool detail::startedHere(const Run& run)
{
    return Run::Impl::of(const_cast<Run&>(run)).startedHere();
}

#ifndef _WIN32
int detail::pollable(Run& run)
{
    Run::Impl& impl = Run::Impl::of(run);
    impl.requireHere("the run's pollable");
    const int fd = impl.relay->pollable();
    impl.arrangePollable();
    return fd;
}
#endif

// Hands the bytes on (output.h), the command pinned first.
void Run::Impl::handOn(std::string_view bytes, const OutputHandler& onOutput)
{
    if (bytes.empty()) {
        return;
    }
    // The command is pinned before anything it wrote reaches the caller, who
    // may act on it at once (a relay killed as soon as the command speaks
    // still leaves a command that kill() and the relay's death can reach).
    command.pinOnceStored(*relay, block);
    output.handOn(bytes, onOutput);
}

bool Run::Impl::readChannel(const OutputHandler& onOutput)
{
    return detail::readChannel(*relay, [&](std::string_view bytes) { handOn(bytes, onOutput); });
}

// Hands the held bytes on and ends the gathering. Returns whether there were any.
bool Run::Impl::handHeld(const OutputHandler& onOutput)
{
    const std::optional<std::string_view> held = gathering.release();
    if (!held) {
        return false;
    }
    handOn(*held, onOutput);
    return true;
}

Outcome Run::Impl::finish(const OutputHandler& onOutput)
{
    if (!output.drained()) {
        // What was held for a gathering goes first, then everything the
        // relay wrote, which is in the channel now: take what it holds.
        // Whatever a process that outlived the relay writes later is not the
        // relay's, and no end of file can be waited for while it holds the
        // channel. A handler that throws here leaves the rest for the next
        // call.
        handHeld(onOutput);
        detail::drain(*relay, detail::RelayProcess::Pipe::channel,
                      [&](std::string_view bytes) { handOn(bytes, onOutput); });
        output.setDrained();
    }
    detail::drain(*relay, detail::RelayProcess::Pipe::diagnostics,
                  [&](std::string_view bytes) { diagnostics.keep(bytes); });
    input.endWithTheRun(*relay);
    block.releaseName();

    Outcome done;
    done.zeroByte = output.zeroByte();
    done.outputClosed = output.closed();
    done.relayError = diagnostics.text();
    done.commandGroupEnded = command.groupEnded();
    return relayEnd.read(std::move(done), block, options, relayPath);
}

// A relay that has not ended within answerWait of the abort request: its
// command's group is ended first (while the relay still holds the command,
// the number is surely its), then the relay, whose exit is the kill's.
void Run::Impl::giveUpOnTheRelay()
{
    // The relay is killed whatever became of the group: a group that could
    // not be signalled (an Error) must not leave the relay running, and every
    // later pump giving up on it again with no outcome ever reached.
    std::optional<Error> groupFailure;
    try {
        command.pin(*relay, block);
        command.endGroup(*relay, block);
    } catch (const Error& error) {
        groupFailure = error;
    }
    relayEnd.kill(*relay);
    if (groupFailure) {
        throw *groupFailure;
    }
}

std::optional<Outcome> Run::Impl::pump(const OutputHandler& onOutput, std::chrono::milliseconds timeout)
{
    if (relayEnd.outcome()) {
        return relayEnd.outcome();
    }
    if (relayEnd.ended()) {
        return finish(onOutput);
    }
    const auto start = Clock::now();
    const std::optional<Clock::time_point> deadline =
        timeout.count() < 0 ? std::nullopt : std::optional<Clock::time_point>(start + timeout);
    for (;;) {
        block.releaseNameOnceAttached();
        const auto now = Clock::now();
        command.lookIfDue(*relay, block, now);
        if (abortClock.takeDeadline(now)) {
            // The run's own deadline: the abort is asked for, and the caller
            // gets control at it.
            abortClock.ask(block);
            return std::nullopt;
        }
        if (const std::optional<Clock::time_point> due = abortClock.answerDue(); due && now >= *due && relay->running()) {
            // A relay held in a write to a channel that we did not read is
            // waiting for us, not failing to answer (however long the caller
            // took to pump again): what it wrote goes first, and it gets a
            // moment more to finish.
            if (relay->isOpen(detail::RelayProcess::Pipe::channel) &&
                relay->held(detail::RelayProcess::Pipe::channel) > 0) {
                abortClock.postpone(now);
                if (handHeld(onOutput) || readChannel(onOutput)) {
                    return std::nullopt;
                }
                continue;
            }
            giveUpOnTheRelay();
            return finish(onOutput);
        }
        if (gathering.isDue(now)) {
            gathering.take(*relay, options.gather); // what is there now goes with them
            if (handHeld(onOutput)) {
                return std::nullopt;
            }
        }
        // Wait for the caller's deadline or the run's, whichever is first;
        // while the gathering rests after a small read, the channel is not
        // watched, so that a trickle of bytes does not wake us for each.
        std::optional<Clock::time_point> until = deadline;
        const std::optional<Clock::time_point> due = nextDue();
        if (due && (!until || *due < *until)) {
            until = due;
        }
        std::optional<std::chrono::nanoseconds> left;
        if (until) {
            left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now());
            if (left->count() < 0) {
                left = std::chrono::nanoseconds(0);
            }
        }
        const bool watchChannel = channelWatched(Clock::now());
        const bool watchInput = input.waitsFor(*relay);
        const detail::Activity seen = relay->wait(watchChannel, watchInput, left);
        if (seen.interrupted) {
            return std::nullopt; // a signal: the caller decides what next
        }
        if (seen.diagnostics) {
            diagnostics.read(*relay);
        }
        if (seen.input) {
            input.write(*relay);
        }
        if (seen.relay && relayEnd.collect(*relay)) {
            if (relayEnd.died()) {
                // The relay died (kill -9, a crash) and cannot end the
                // command: nothing of it is left running.
                command.pin(*relay, block);
                command.endGroup(*relay, block);
            }
            return finish(onOutput);
        }
        if (seen.channel) {
            if (options.gather.count() > 0) {
                // Held until the gathering's deadline (the first bytes of a
                // burst start it); the relay's end cuts it short.
                gathering.take(*relay, options.gather);
            } else if (readChannel(onOutput)) {
                return std::nullopt;
            }
        }
        const auto after = Clock::now();
        if (deadline && after >= *deadline && !gathering.isDue(after)) {
            return std::nullopt;
        }
    }
}

// What the destructor of a run still going does: ask for the abort, and pump
// with the output dropped until the relay's outcome is in; a relay that does
// not answer within answerWait is killed by the pump, the command's group
// with it. The bound here is only the last resort's.
void Run::Impl::abandon() noexcept
{
    try {
        abortClock.ask(block);
        const Clock::time_point deadline = abortClock.lastResort();
        const OutputHandler drop = [](std::string_view) {};
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (const std::optional<Outcome> ended = pump(drop, left)) {
                // A command that outlived the abort's wait (it ignores the
                // signal, or lost it in its own start-up) has no one left to
                // take the second stop for it once its Run is gone: it is
                // ended here, where kill() can still reach it.
                if (ended->ending() == Ending::abortTimedOut && block.hasRecord()) {
                    detail::Command::kill(*relay, block, relayEnd.finished());
                }
                return;
            }
        }
    } catch (...) {
        // A destructor reports nothing; the relay is killed below.
    }
    try {
        if (!relayEnd.ended()) {
            giveUpOnTheRelay();
        }
    } catch (...) {
        // RelayProcess kills what is still there as it goes.
    }
}

// In a process that did not start the run: its descriptors and mapping go,
// and nothing else happens (no abort, no kill, no removal of the name).
void Run::Impl::letGo() noexcept
{
    block.letGo();
    relay->letGo();
}

Run::Run(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

Run::~Run()
{
    if (!impl_) {
        return;
    }
    if (!impl_->startedHere()) {
        impl_->letGo();
        return;
    }
    if (!impl_->relayEnd.outcome() && !impl_->relayEnd.ended()) {
        impl_->abandon();
    }
}

Run::Run(Run&&) noexcept = default;
Run& Run::operator=(Run&& other) noexcept
{
    if (this != &other) {
        Run dropped(std::move(*this)); // a run still going ends as a dropped one does
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void Run::requestAbort(int signal)
{
    Impl& run = *impl_;
    run.requireHere("Run::requestAbort");
    if (!detail::isAbortSignal(signal)) {
        throw Error("Run::requestAbort: " + std::to_string(signal) + " is no signal of this system (0 is SIGINT)");
    }
    run.block.changeTakenSlot(RELAY_RECORD_ABORT_SIGNAL_OFFSET, static_cast<std::uint32_t>(signal));
    run.abortClock.ask(run.block);
    run.relay->wake();
}

void Run::requestAbort()
{
    Impl& run = *impl_;
    run.requireHere("Run::requestAbort");
    run.abortClock.ask(run.block);
    run.relay->wake(); // a pump under way on another thread learns the time
}

void Run::kill()
{
    impl_->requireHere("Run::kill");
    detail::Command::kill(*impl_->relay, impl_->block, impl_->relayEnd.finished());
}

bool Run::commandLeft()
{
    impl_->requireHere("Run::commandLeft");
#ifndef _WIN32
    if (!impl_->block.hasRecord()) {
        throw Error("Run::commandLeft: the control block holds no extension record (Options::controlBlock), so "
                    "the command's process group is not known");
    }
#endif
    return detail::Command::left(*impl_->relay, impl_->block, impl_->relayEnd.finished());
}

void Run::kill(int signal)
{
    impl_->requireHere("Run::kill");
    if (!detail::isKillSignal(signal)) {
        throw Error("Run::kill: " + std::to_string(signal) + " is no signal of this system");
    }
    detail::Command::kill(*impl_->relay, impl_->block, impl_->relayEnd.finished(), signal);
}

std::optional<Outcome> Run::pump(const OutputHandler& onOutput, std::chrono::milliseconds timeout)
{
    impl_->requireHere("Run::pump");
    std::optional<Outcome> done;
    try {
        done = impl_->pump(onOutput, timeout);
    } catch (...) {
        impl_->arrangePollable();
        throw;
    }
    impl_->arrangePollable();
    return done;
}

Outcome Run::wait(const OutputHandler& onOutput)
{
    impl_->requireHere("Run::wait");
    for (;;) {
        if (std::optional<Outcome> outcome = impl_->pump(onOutput, std::chrono::milliseconds(-1))) {
            return *outcome;
        }
    }
}

void Run::writeInput(std::string_view bytes)
{
    Impl& run = *impl_;
    run.requireHere("Run::writeInput");
    if (!run.input.failure().empty()) {
        throw Error(run.input.failure());
    }
    if (run.options.input != Input::pipe) {
        throw Error("writeInput: the child's standard input is not a pipe of this run (Options::input)");
    }
    if (run.input.closed()) {
        throw Error("writeInput after closeInput: this program has ended the child's standard input");
    }
    if (run.relayEnd.outcome()) {
        throw Error("writeInput after the run's end: the child's standard input is closed");
    }
    run.input.add(bytes);
    run.input.write(*run.relay);
    run.arrangePollable();
    if (!run.input.failure().empty()) {
        throw Error(run.input.failure());
    }
}

void Run::closeInput()
{
    Impl& run = *impl_;
    run.requireHere("Run::closeInput");
    run.input.close();
    if (!run.relayEnd.outcome()) {
        run.input.write(*run.relay);
        run.arrangePollable();
    }
}

std::size_t Run::pendingInput() const
{
    return impl_->input.queued();
}

void Run::closeOutput()
{
    impl_->requireHere("Run::closeOutput");
    impl_->relay->close(detail::RelayProcess::Pipe::channel);
    impl_->output.close();
    impl_->gathering.channelClosed(); // what was read and held still goes, with the next pump
    impl_->arrangePollable();
}

long Run::relayProcessId() const
{
    return impl_->relay->id();
}

std::optional<long> Run::commandProcessId() const
{
    const detail::RunBlock& block = impl_->block;
    if (!block.hasRecord()) {
        return std::nullopt;
    }
    const std::uint32_t id = block.slot(RELAY_RECORD_PROCESS_ID_OFFSET);
    if (id == 0) {
        return std::nullopt;
    }
    return static_cast<long>(id);
}

const std::string& Run::mappingName() const
{
    return impl_->block.name();
}

} // namespace relay
