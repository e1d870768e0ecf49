// The child's standard input (Input::pipe): what writeInput gave is queued,
// and written as the pipe takes it, by every pump; a pipe that breaks ends
// the input, and what it did not take is dropped and said so.
#ifndef RELAY_PARENT_INPUT_QUEUE_H
#define RELAY_PARENT_INPUT_QUEUE_H

#include "platform.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace relay::detail {

class InputQueue {
public:
    void add(std::string_view bytes) { input_.append(bytes); }
    // Run::closeInput: the input ends once the queue is written.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }
    // Bytes given that the pipe has not taken.
    std::size_t queued() const { return input_.size() - front_; }
    // Queued bytes wait for the pipe to take them.
    bool waitsFor(const RelayProcess& relay) const { return relay.hasInput() && queued() > 0; }
    // Why the input ended before its bytes were delivered; empty while it has not.
    const std::string& failure() const { return failure_; }

    // Writes what the child's input pipe takes now.
    void write(RelayProcess& relay);
    // The run has ended: the input is ended, and what was still queued is
    // not delivered.
    void endWithTheRun(RelayProcess& relay);

private:
    // What writeInput gave and the pipe has not taken, from `front_` on, so
    // that taking a piece moves nothing.
    std::string input_;
    std::size_t front_ = 0;
    std::string failure_;
    bool closed_ = false; // by closeInput: ended once the queue is written
};

} // namespace relay::detail

#endif
