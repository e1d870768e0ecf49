#include "command.h"

#include <algorithm>
#include <thread>

namespace relay::detail {

void Command::start(const RunBlock& block)
{
    if (block.hasRecord()) {
        lookDue_ = Clock::now();
    } else {
        settled_ = true;
    }
}

bool Command::heldByTheRelay(const RunBlock& block, const RelayProcess& relay)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return block.hasRecord() && relay.running() && block.slot(RELAY_RECORD_STATE_OFFSET) == RELAY_COMMAND_NOT_REPORTED;
}

// Pins the command (platform.h) as soon as the relay has stored its process
// id, while the relay still holds it; gives up once that cannot be shown.
void Command::pin(RelayProcess& relay, const RunBlock& block)
{
    if (settled_) {
        return;
    }
    const std::uint32_t processId = block.slot(RELAY_RECORD_PROCESS_ID_OFFSET);
    const std::uint32_t group = block.slot(RELAY_RECORD_PROCESS_GROUP_OFFSET);
    const auto held = [&block, &relay] { return heldByTheRelay(block, relay); };
    if (processId != 0 && relay.pinCommand(processId, group, held)) {
        settled_ = true;
        return;
    }
    if (!held() && !relay.commandPinned()) {
        // The relay has stored an ending, or ended, before we looked: the
        // command's number is no longer certainly its own.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (block.slot(RELAY_RECORD_PROCESS_ID_OFFSET) == processId) {
            settled_ = true;
            return;
        }
    }
    const auto now = Clock::now();
    if (now - startedAt_ > looksFor) {
        lookDue_.reset();
        return;
    }
    lookDue_ = now + lookStep_;
    lookStep_ = std::min(lookStep_ * 2, longestLook);
}

void Command::pinOnceStored(RelayProcess& relay, const RunBlock& block)
{
    if (!settled_ && block.hasRecord() && block.slot(RELAY_RECORD_PROCESS_ID_OFFSET) != 0) {
        pin(relay, block);
    }
}

void Command::lookIfDue(RelayProcess& relay, const RunBlock& block, Clock::time_point now)
{
    if (!settled_ && lookDue_ && now >= *lookDue_) {
        pin(relay, block);
    }
}

std::optional<Clock::time_point> Command::nextLook() const
{
    if (settled_) {
        return std::nullopt;
    }
    return lookDue_;
}

// The relay died, or was killed for not answering: what is left of the
// command's group is ended, where it can be shown to be the command's.
void Command::endGroup(RelayProcess& relay, const RunBlock& block)
{
    if (!block.hasRecord()) {
        return;
    }
    const std::uint32_t group = block.slot(RELAY_RECORD_PROCESS_GROUP_OFFSET);
    if (relay.endCommandGroup(group, [&block, &relay] { return heldByTheRelay(block, relay); })) {
        groupEnded_ = true;
    }
}

bool Command::kill(RelayProcess& relay, const RunBlock& block, const std::atomic<bool>& finished,
                   std::optional<int> signal)
{
#ifdef _WIN32
    (void)block;
    (void)finished;
    (void)signal;
    relay.killJob();
    return true;
#else
    if (!block.hasRecord()) {
        throw Error("Run::kill: the control block holds no extension record (Options::controlBlock), so the "
                    "command's process group is not known");
    }
    // The relay stores the command's group the moment the command has
    // started: a kill that comes while it is starting waits for that (or
    // for the relay to say it never started), so that it is not lost.
    std::uint32_t group = 0;
    const auto deadline = Clock::now() + attachWait;
    for (;;) {
        group = block.slot(RELAY_RECORD_PROCESS_GROUP_OFFSET);
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint32_t state = block.slot(RELAY_RECORD_STATE_OFFSET);
        if (group != 0 || state != RELAY_COMMAND_NOT_REPORTED || finished || Clock::now() >= deadline ||
            !relay.running()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (group == 0) {
        return false; // the command never started
    }
    // Pinned now if it can still be (the pump pins it too; this may be
    // another thread's call, and the pin is taken under its own lock).
    const std::uint32_t processId = block.slot(RELAY_RECORD_PROCESS_ID_OFFSET);
    const auto held = [&block, &relay] { return heldByTheRelay(block, relay); };
    relay.pinCommand(processId, group, held);
    return relay.endCommandGroup(group, held, signal);
#endif
}

bool Command::left(RelayProcess& relay, const RunBlock& block, const std::atomic<bool>& finished)
{
#ifdef _WIN32
    (void)block;
    (void)finished;
    return relay.jobHoldsAProcess();
#else
    return kill(relay, block, finished, 0);
#endif
}

} // namespace relay::detail
