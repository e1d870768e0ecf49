// The command's output as the caller gets it: the channel read as it comes
// and handed on, a zero byte that came last of all held back (only more
// bytes can show that it was the child's and not the relay's closing one),
// and the pipes taken to their end once the relay has ended.
#ifndef RELAY_PARENT_OUTPUT_H
#define RELAY_PARENT_OUTPUT_H

#include "platform.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace relay::detail {

class Output {
public:
    // Hands the bytes on in one call, after a zero byte held back before them,
    // and holds back a zero byte that comes last. What the call was given counts
    // as handed on even if it throws: the state is settled before it.
    void handOn(std::string_view bytes, const OutputHandler& onOutput);

    // Run::closeOutput: the channel is no longer read.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }
    // The stream ended with the relay's closing zero byte.
    bool zeroByte() const { return zeroHeld_ && !closed_; }
    // The channel was taken to its end once the relay had ended.
    bool drained() const { return drained_; }
    void setDrained() { drained_ = true; }

private:
    bool zeroHeld_ = false;
    bool closed_ = false; // by closeOutput
    bool drained_ = false;
};

// Reads what the channel holds now and hands it on: read by read until one
// returns less than a full read, which has emptied the pipe. Bytes that keep
// trickling in while we read wait for the next call, so that a slow parent
// does not chase them one by one. Returns whether anything was read.
template <typename HandOn>
bool readChannel(RelayProcess& relay, const HandOn& handOn)
{
    bool any = false;
    while (relay.isOpen(RelayProcess::Pipe::channel)) {
        const std::optional<std::string_view> got = relay.read(RelayProcess::Pipe::channel);
        if (!got) {
            relay.close(RelayProcess::Pipe::channel); // every writer has closed it
            break;
        }
        if (got->empty()) {
            break;
        }
        any = true;
        const bool full = got->size() >= relay.readSize();
        handOn(*got);
        if (!full) {
            break;
        }
    }
    return any;
}

// The relay has ended: takes what the pipe holds now, and closes it.
template <typename Take>
void drain(RelayProcess& relay, RelayProcess::Pipe pipe, const Take& take)
{
    std::size_t left = relay.isOpen(pipe) ? relay.held(pipe) : 0;
    // A read that finds nothing (EAGAIN) while the pipe holds bytes is tried
    // again, a bounded number of times: giving up there dropped the last of
    // the relay's bytes, its closing zero byte among them, without a word.
    int emptyReads = 0;
    while (left > 0 && relay.isOpen(pipe)) {
        const std::optional<std::string_view> got = relay.read(pipe);
        if (!got) {
            break;
        }
        if (got->empty()) {
            if (++emptyReads > 100) {
                break;
            }
            left = relay.held(pipe);
            continue;
        }
        left -= got->size() < left ? got->size() : left;
        take(*got);
    }
    relay.close(pipe);
}

} // namespace relay::detail

#endif
