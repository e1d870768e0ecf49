// The run's lifecycle, the same on every platform: the block made and named,
// the relay started, its output pumped and gathered, the child's input
// queued, the outcome finished, a dropped run abandoned. What it needs of the
// system is in platform.h.
#include "common.h"
#include "platform.h"
#include "run_access.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

namespace relay {

namespace {

using Clock = std::chrono::steady_clock;

// How long a dropped run waits for the relay's outcome: the relay's own waits
// before and after the interrupt, the watch's delay in seeing the request,
// and a margin for a loaded machine.
constexpr std::chrono::milliseconds abandonWait = attachWait + abortWait + std::chrono::milliseconds(3000);

// How much of the relay's standard error is kept for the outcome.
constexpr std::size_t relayErrorKept = 4096;

// While gathering, the channel is still read as bytes come, so that the
// command goes on at the pipe's pace; what is read is held, and handed on at
// the gathering's deadline, or at once when this much is held.
constexpr std::size_t gatherBound = std::size_t(1) << 20;
// A read that got a few bytes while gathering leaves the channel alone for a
// while, so that a trickle (a write per line, or per byte in the byte mode)
// does not wake the parent for each write: at most longestRest, and never
// longer than a pipe of channelRoom bytes would take to fill half at the pace
// the bytes have been coming, so the relay is not held up by it.
constexpr std::chrono::microseconds longestRest{1000};
constexpr std::size_t channelRoom = 65536; // a pipe's default size on Linux

// The block under a name of ours that no one else has (or the parent's own
// name, which gets one try).
std::string createBlock(detail::BlockMapping& mapping, std::size_t size, const std::optional<std::string>& chosen)
{
    if (chosen) {
        if (!mapping.create(*chosen, size)) {
            throw Error("the control block's name " + *chosen + " is taken");
        }
        return *chosen;
    }
    static std::atomic<unsigned> sequence{0};
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name =
            detail::namePrefix() + std::to_string(sequence++) + "-" + std::to_string(random() & 0xFFFFFFu);
        if (mapping.create(name, size)) {
            return name;
        }
    }
    throw Error("no free name for the control block after 16 tries (" + detail::namePrefix() + "...)");
}

} // namespace

struct Run::Impl {
    Options options;
    std::filesystem::path relayPath;
    detail::BlockMapping mapping;
    std::string name;
    detail::BlockView block;
    bool nameReleased = false;
    std::unique_ptr<detail::RelayProcess> relay;
    // Where the block's extension record starts, if it has one.
    std::optional<std::size_t> record;

    // The output: a zero byte that came last of all is held back, since only
    // more bytes can show that it was the child's and not the relay's
    // closing one.
    bool zeroHeld = false;
    // While gathering: when the bytes that have come are due, and those
    // bytes; a spare buffer, to hand them on from without copying.
    std::optional<Clock::time_point> gatherDue;
    std::string gathered;
    std::string handing;
    // While gathering, after a read of a few bytes: the channel is not
    // looked at before then. And when the channel was last read, for the
    // pace the bytes come at.
    std::optional<Clock::time_point> restUntil;
    Clock::time_point lastRead = Clock::now();
    bool outputClosed = false; // by closeOutput

    // The child's input: what writeInput gave and the pipe has not taken,
    // from `inputFront` on, so that taking a piece moves nothing.
    std::string input;
    std::size_t inputFront = 0;
    bool inputClosed = false; // by closeInput: ended once the queue is written
    std::string inputFailure;

    std::string relayError; // the first relayErrorKept bytes of the relay's standard error
    std::size_t relayErrorSize = 0;

    std::optional<detail::RelayExit> exit;
    bool drained = false;
    std::optional<Outcome> outcome; // once finished

    explicit Impl(const Options& given) : options(given)
    {
        detail::checkText(options);
        detail::ParentIdentity parent(!options.controlBlock && options.abortWhenParentGone);
        const std::string bytes = detail::blockBytes(options, parent.value());
        record = detail::findRecord(bytes);
        detail::checkWorkingDirectory(options);
        relayPath = detail::relayToRun(options);
        name = createBlock(mapping, bytes.size(), options.mappingName);
        block = mapping.view();
        block.fill(bytes);
        relay = std::make_unique<detail::RelayProcess>(options, relayPath, name, parent);
        parent.release(); // the relay holds its own copy now
    }

    std::size_t queued() const { return input.size() - inputFront; }
    void handOn(std::string_view bytes, const OutputHandler& onOutput);
    bool readChannel(const OutputHandler& onOutput);
    void takeChannel();
    bool handHeld(const OutputHandler& onOutput);
    bool channelWatched(Clock::time_point now) const;
    std::optional<Clock::time_point> nextWake() const;
    void readDiagnostics();
    void keepRelayError(std::string_view bytes);
    template <typename Take>
    void drain(detail::RelayProcess::Pipe pipe, const Take& take);
    void writeInput();
    void releaseNameOnceAttached();
    Outcome finish(const OutputHandler& onOutput);
    std::optional<Outcome> pump(const OutputHandler& onOutput, std::chrono::milliseconds timeout);
    void abandon() noexcept;

    // The pollable (run_access.h), kept in step with what the next pump
    // would wait for after every call that changes it.
    static Impl& of(Run& run) { return *run.impl_; }
    void arrangePollable();
};

void Run::Impl::arrangePollable()
{
#ifndef _WIN32
    relay->arrange(channelWatched(Clock::now()), relay->hasInput() && queued() > 0, nextWake(), exit.has_value());
#endif
}

// The channel is watched but while a gathering rests after a small read.
bool Run::Impl::channelWatched(Clock::time_point now) const
{
    return relay->isOpen(detail::RelayProcess::Pipe::channel) && !(gatherDue && restUntil && now < *restUntil);
}

// When the run has something to do of its own: the gathering's deadline, or
// the end of its rest, whichever is first.
std::optional<Clock::time_point> Run::Impl::nextWake() const
{
    if (gatherDue && restUntil && *restUntil < *gatherDue && Clock::now() < *restUntil) {
        return restUntil;
    }
    return gatherDue; // a rest that is over is no wake
}

#ifndef _WIN32
int detail::pollable(Run& run)
{
    Run::Impl& impl = Run::Impl::of(run);
    const int fd = impl.relay->pollable();
    impl.arrangePollable();
    return fd;
}
#endif

// Hands the bytes on in one call, after a zero byte held back before them,
// and holds back a zero byte that comes last. What the call was given counts
// as handed on even if it throws: the state is settled before it.
void Run::Impl::handOn(std::string_view bytes, const OutputHandler& onOutput)
{
    if (bytes.empty()) {
        return;
    }
    const bool endsInZero = bytes.back() == '\0';
    std::string_view piece = bytes.substr(0, bytes.size() - (endsInZero ? 1 : 0));
    std::string joined;
    if (zeroHeld) {
        joined.reserve(piece.size() + 1);
        joined += '\0';
        joined.append(piece);
        piece = joined;
    }
    zeroHeld = endsInZero;
    if (!piece.empty()) {
        onOutput(piece);
    }
}

// Reads what the channel holds now and hands it on: read by read until one
// returns less than a full read, which has emptied the pipe. Bytes that keep
// trickling in while we read wait for the next call, so that a slow parent
// does not chase them one by one. Returns whether anything was read.
bool Run::Impl::readChannel(const OutputHandler& onOutput)
{
    bool any = false;
    while (relay->isOpen(detail::RelayProcess::Pipe::channel)) {
        const std::optional<std::string_view> got = relay->read(detail::RelayProcess::Pipe::channel);
        if (!got) {
            relay->close(detail::RelayProcess::Pipe::channel); // every writer has closed it
            break;
        }
        if (got->empty()) {
            break;
        }
        any = true;
        const bool full = got->size() >= relay->readSize();
        handOn(*got, onOutput);
        if (!full) {
            break;
        }
    }
    return any;
}

// While gathering: reads what the channel holds now into the held bytes (up
// to gatherBound), starts the gathering with the first of them, and rests
// after a read of a few. Held bytes whose time has come (the bound reached,
// the channel ended) are due at once.
void Run::Impl::takeChannel()
{
    std::size_t got = 0;
    while (relay->isOpen(detail::RelayProcess::Pipe::channel) && gathered.size() < gatherBound) {
        const std::optional<std::string_view> bytes = relay->read(detail::RelayProcess::Pipe::channel);
        if (!bytes) {
            relay->close(detail::RelayProcess::Pipe::channel); // every writer has closed it
            break;
        }
        if (bytes->empty()) {
            break;
        }
        gathered.append(*bytes);
        got += bytes->size();
        if (bytes->size() < relay->readSize()) {
            break;
        }
    }
    const auto now = Clock::now();
    if (got > 0) {
        if (!gatherDue) {
            gatherDue = now + options.gather; // the first bytes of a burst
        }
        restUntil.reset();
        if (got < channelRoom / 2) {
            const auto since = std::min<Clock::duration>(now - lastRead, std::chrono::seconds(1));
            const Clock::duration rest =
                std::min<Clock::duration>(since * static_cast<Clock::rep>(channelRoom / 2) / static_cast<Clock::rep>(got),
                                          longestRest);
            restUntil = std::min(now + rest, *gatherDue);
        }
        lastRead = now;
    }
    if (!gathered.empty() && (gathered.size() >= gatherBound || !relay->isOpen(detail::RelayProcess::Pipe::channel))) {
        gatherDue = now;
    }
}

// Hands the held bytes on and ends the gathering. Returns whether there were any.
bool Run::Impl::handHeld(const OutputHandler& onOutput)
{
    gatherDue.reset();
    restUntil.reset();
    if (gathered.empty()) {
        return false;
    }
    handing.clear();
    handing.swap(gathered);
    handOn(handing, onOutput);
    return true;
}

// Takes what the relay wrote to its standard error, keeping the first part.
void Run::Impl::readDiagnostics()
{
    while (relay->isOpen(detail::RelayProcess::Pipe::diagnostics)) {
        const std::optional<std::string_view> got = relay->read(detail::RelayProcess::Pipe::diagnostics);
        if (!got) {
            relay->close(detail::RelayProcess::Pipe::diagnostics);
            return;
        }
        if (got->empty()) {
            return;
        }
        keepRelayError(*got);
    }
}

void Run::Impl::keepRelayError(std::string_view bytes)
{
    relayErrorSize += bytes.size();
    if (relayError.size() < relayErrorKept) {
        relayError.append(bytes.substr(0, relayErrorKept - relayError.size()));
    }
}

// The relay has ended: takes what the pipe holds now, and closes it.
template <typename Take>
void Run::Impl::drain(detail::RelayProcess::Pipe pipe, const Take& take)
{
    std::size_t left = relay->isOpen(pipe) ? relay->held(pipe) : 0;
    while (left > 0 && relay->isOpen(pipe)) {
        const std::optional<std::string_view> got = relay->read(pipe);
        if (!got || got->empty()) {
            break;
        }
        left -= got->size() < left ? got->size() : left;
        take(*got);
    }
    relay->close(pipe);
}

// Writes what the child's input pipe takes now. A child that has stopped
// reading for good ends the input: what is left is dropped, and said so.
void Run::Impl::writeInput()
{
    while (relay->hasInput() && queued() > 0) {
        std::string failure;
        const std::size_t taken = relay->offerInput(std::string_view(input).substr(inputFront), failure);
        inputFront += taken;
        if (!failure.empty()) {
            inputFailure = failure + "; " + std::to_string(queued()) +
                           " bytes of the child's standard input were not delivered";
            relay->endInput();
            input.clear();
            inputFront = 0;
            return;
        }
        if (taken == 0) {
            break; // the pipe is full: the rest waits
        }
    }
    if (queued() == 0) {
        input.clear();
        inputFront = 0;
    } else if (inputFront > input.size() / 2) {
        input.erase(0, inputFront); // at most as much moved as was taken before it
        inputFront = 0;
    }
    if (relay->hasInput() && inputClosed && queued() == 0) {
        relay->endInput();
    }
}

void Run::Impl::releaseNameOnceAttached()
{
    if (!nameReleased && block.byte(RELAY_MARKER_OFFSET) == markerAttached) {
        mapping.releaseName(); // the relay holds the block now; nothing is left if we die
        nameReleased = true;
    }
}

Outcome Run::Impl::finish(const OutputHandler& onOutput)
{
    if (!drained) {
        // What was held for a gathering goes first, then everything the
        // relay wrote, which is in the channel now: take what it holds.
        // Whatever a process that outlived the relay writes later is not the
        // relay's, and no end of file can be waited for while it holds the
        // channel. A handler that throws here leaves the rest for the next
        // call.
        handHeld(onOutput);
        drain(detail::RelayProcess::Pipe::channel, [&](std::string_view bytes) { handOn(bytes, onOutput); });
        drained = true;
    }
    drain(detail::RelayProcess::Pipe::diagnostics, [&](std::string_view bytes) { keepRelayError(bytes); });
    if (queued() > 0 && inputFailure.empty()) {
        inputFailure = "the run ended with " + std::to_string(queued()) +
                       " bytes of the child's standard input not delivered";
    }
    input.clear();
    inputFront = 0;
    relay->endInput();
    if (!nameReleased) {
        mapping.releaseName();
        nameReleased = true;
    }

    Outcome done;
    done.exitCode = exit->code;
    done.signal = exit->signal;
    done.status = block.byte(RELAY_STATUS_OFFSET);
    done.marker = block.byte(RELAY_MARKER_OFFSET);
    // The relay stores the slots, then a release fence, then the status:
    // read after the status, they are the final ones.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (record) {
        done.hasRecord = true;
        done.commandState = block.word(*record + RELAY_RECORD_STATE_OFFSET);
        const std::uint32_t code = block.word(*record + RELAY_RECORD_CODE_OFFSET);
        if (done.commandState == RELAY_COMMAND_EXITED) {
            done.commandExitCode = code;
        } else if (done.commandState == RELAY_COMMAND_SIGNALLED) {
            done.commandSignal = static_cast<int>(code);
        }
    }
    if (options.controlBlock) {
        for (std::size_t offset = 0; offset < block.size(); ++offset) {
            done.controlBlock += static_cast<char>(*block.byte(offset));
        }
    }
    done.zeroByte = zeroHeld && !outputClosed;
    done.outputClosed = outputClosed;
    done.relayError = relayError;
    if (relayErrorSize > relayError.size()) {
        done.relayError += "\n(" + std::to_string(relayErrorSize - relayError.size()) + " more bytes not kept)";
    }
    if (done.ending() == Ending::launchFailed) {
        done.launchProblem = detail::launchProblem(options, relayPath);
    }
    outcome = done;
    return done;
}

std::optional<Outcome> Run::Impl::pump(const OutputHandler& onOutput, std::chrono::milliseconds timeout)
{
    if (outcome) {
        return outcome;
    }
    if (exit) {
        return finish(onOutput);
    }
    const auto start = Clock::now();
    const std::optional<Clock::time_point> deadline =
        timeout.count() < 0 ? std::nullopt : std::optional<Clock::time_point>(start + timeout);
    for (;;) {
        releaseNameOnceAttached();
        if (gatherDue && Clock::now() >= *gatherDue) {
            takeChannel(); // what is there now goes with them
            if (handHeld(onOutput)) {
                return std::nullopt;
            }
        }
        // Wait for the caller's deadline, the gathering's or the end of its
        // rest, whichever is first; while the gathering rests, the channel is
        // not watched, so that a trickle of bytes does not wake us for each.
        std::optional<Clock::time_point> until = deadline;
        const std::optional<Clock::time_point> wake = nextWake();
        if (wake && (!until || *wake < *until)) {
            until = wake;
        }
        std::optional<std::chrono::nanoseconds> left;
        if (until) {
            left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now());
            if (left->count() < 0) {
                left = std::chrono::nanoseconds(0);
            }
        }
        const bool watchChannel = channelWatched(Clock::now());
        const bool watchInput = relay->hasInput() && queued() > 0;
        const detail::Activity seen = relay->wait(watchChannel, watchInput, left);
        if (seen.interrupted) {
            return std::nullopt; // a signal: the caller decides what next
        }
        if (seen.diagnostics) {
            readDiagnostics();
        }
        if (seen.input) {
            writeInput();
        }
        if (seen.relay) {
            exit = relay->collectExit();
            if (exit) {
                return finish(onOutput);
            }
        }
        if (seen.channel) {
            if (options.gather.count() > 0) {
                // Held until the gathering's deadline (the first bytes of a
                // burst start it); the relay's end cuts it short.
                takeChannel();
            } else if (readChannel(onOutput)) {
                return std::nullopt;
            }
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline && !(gatherDue && now >= *gatherDue)) {
            return std::nullopt;
        }
    }
}

// What the destructor of a run still going does: ask for the abort, wait for
// the relay's outcome within the relay's own bound and a margin, dropping the
// output; the relay is killed (by RelayProcess) if it is still there then.
void Run::Impl::abandon() noexcept
{
    const auto deadline = Clock::now() + abandonWait;
    try {
        block.store(RELAY_ABORT_OFFSET, static_cast<std::uint8_t>(abortRequest));
        const OutputHandler drop = [](std::string_view) {};
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (pump(drop, left)) {
                return;
            }
        }
    } catch (...) {
        // A destructor reports nothing; the relay is killed below.
    }
}

Run::Run(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

Run::~Run()
{
    if (impl_ && !impl_->outcome && !impl_->exit) {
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

void Run::requestAbort()
{
    impl_->block.store(RELAY_ABORT_OFFSET, static_cast<std::uint8_t>(abortRequest));
}

void Run::kill()
{
    Impl& run = *impl_;
    std::uint32_t group = 0;
    if (run.record) {
        // The relay stores the command's group the moment the command has
        // started: a kill that comes while it is starting waits for that (or
        // for the relay to say it never started), so that it is not lost.
        const auto deadline = std::chrono::steady_clock::now() + attachWait;
        for (;;) {
            group = run.block.word(*run.record + RELAY_RECORD_PROCESS_GROUP_OFFSET);
            std::atomic_thread_fence(std::memory_order_acquire);
            const std::uint32_t state = run.block.word(*run.record + RELAY_RECORD_STATE_OFFSET);
            if (group != 0 || state != RELAY_COMMAND_NOT_REPORTED || run.outcome ||
                std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    run.relay->killCommand(run.record ? std::optional<std::uint32_t>(group) : std::nullopt);
}

std::optional<Outcome> Run::pump(const OutputHandler& onOutput, std::chrono::milliseconds timeout)
{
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
    for (;;) {
        if (std::optional<Outcome> outcome = impl_->pump(onOutput, std::chrono::milliseconds(-1))) {
            return *outcome;
        }
    }
}

void Run::writeInput(std::string_view bytes)
{
    Impl& run = *impl_;
    if (!run.inputFailure.empty()) {
        throw Error(run.inputFailure);
    }
    if (run.options.input != Input::pipe) {
        throw Error("writeInput: the child's standard input is not a pipe of this run (Options::input)");
    }
    if (run.inputClosed) {
        throw Error("writeInput after closeInput: this program has ended the child's standard input");
    }
    if (run.outcome) {
        throw Error("writeInput after the run's end: the child's standard input is closed");
    }
    run.input.append(bytes);
    run.writeInput();
    run.arrangePollable();
    if (!run.inputFailure.empty()) {
        throw Error(run.inputFailure);
    }
}

void Run::closeInput()
{
    Impl& run = *impl_;
    run.inputClosed = true;
    if (!run.outcome) {
        run.writeInput();
        run.arrangePollable();
    }
}

std::size_t Run::pendingInput() const
{
    return impl_->queued();
}

void Run::closeOutput()
{
    impl_->relay->close(detail::RelayProcess::Pipe::channel);
    impl_->outputClosed = true;
    // What was read and held still goes, with the next pump.
    impl_->restUntil.reset();
    if (impl_->gathered.empty()) {
        impl_->gatherDue.reset();
    } else {
        impl_->gatherDue = Clock::now();
    }
    impl_->arrangePollable();
}

long Run::relayProcessId() const
{
    return impl_->relay->id();
}

const std::string& Run::mappingName() const
{
    return impl_->name;
}

} // namespace relay
