#include "input_queue.h"

namespace relay::detail {

// A child that has stopped reading for good ends the input: what is left is
// dropped, and said so.
void InputQueue::write(RelayProcess& relay)
{
    while (relay.hasInput() && queued() > 0) {
        std::string failure;
        const std::size_t taken = relay.offerInput(std::string_view(input_).substr(front_), failure);
        front_ += taken;
        if (!failure.empty()) {
            failure_ = failure + "; " + std::to_string(queued()) +
                       " bytes of the child's standard input were not delivered";
            relay.endInput();
            input_.clear();
            front_ = 0;
            return;
        }
        if (taken == 0) {
            break; // the pipe is full: the rest waits
        }
    }
    if (queued() == 0) {
        input_.clear();
        front_ = 0;
    } else if (front_ > input_.size() / 2) {
        input_.erase(0, front_); // at most as much moved as was taken before it
        front_ = 0;
    }
    if (relay.hasInput() && closed_ && queued() == 0) {
        relay.endInput();
    }
}

void InputQueue::endWithTheRun(RelayProcess& relay)
{
    if (queued() > 0 && failure_.empty()) {
        failure_ = "the run ended with " + std::to_string(queued()) +
                   " bytes of the child's standard input not delivered";
    }
    input_.clear();
    front_ = 0;
    relay.endInput();
}

} // namespace relay::detail
