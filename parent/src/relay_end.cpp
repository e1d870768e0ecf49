#include "relay_end.h"

namespace relay::detail {

bool RelayEnd::collect(RelayProcess& relay)
{
    exit_ = relay.collectExit();
    return exit_.has_value();
}

bool RelayEnd::died() const
{
    return exit_->signal || (exit_->code && *exit_->code != 0 && *exit_->code != relayFailureExitCode);
}

void RelayEnd::kill(RelayProcess& relay)
{
    exit_ = relay.killAndCollect();
    killed_ = true;
}

Outcome RelayEnd::read(Outcome done, const RunBlock& block, const Options& options,
                       const std::filesystem::path& relayPath)
{
    done.exitCode = exit_->code;
    done.signal = exit_->signal;
    done.status = block.byte(RELAY_STATUS_OFFSET);
    done.marker = block.byte(RELAY_MARKER_OFFSET);
    // The relay stores the slots, then a release fence, then the status:
    // read after the status, they are the final ones.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (block.hasRecord()) {
        done.hasRecord = true;
        done.commandState = block.slot(RELAY_RECORD_STATE_OFFSET);
        const std::uint32_t code = block.slot(RELAY_RECORD_CODE_OFFSET);
        if (done.commandState == RELAY_COMMAND_EXITED) {
            done.commandExitCode = code;
        } else if (done.commandState == RELAY_COMMAND_SIGNALLED) {
            done.commandSignal = static_cast<int>(code);
        } else if (done.commandState == RELAY_COMMAND_RUNNING) {
            const std::uint32_t group = block.slot(RELAY_RECORD_PROCESS_GROUP_OFFSET);
            if (group != 0) {
                done.commandProcessGroup = group;
            }
        }
    }
    if (options.controlBlock) {
        done.controlBlock = block.bytes();
    }
    done.relayKilled = killed_;
    if (done.ending() == Ending::launchFailed) {
        // The relay's errno (GetLastError) of the failed start, where it stored one.
        const std::uint32_t systemError = block.hasRecord() && done.commandState == RELAY_COMMAND_NOT_STARTED
                                              ? block.slot(RELAY_RECORD_CODE_OFFSET)
                                              : 0;
        done.launchProblem = launchProblem(options, relayPath, systemError);
        if (systemError != 0) {
            done.launchError = systemError;
        }
    }
    outcome_ = done;
    finished_ = true;
    return done;
}

} // namespace relay::detail
