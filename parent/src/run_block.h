// The run's control block under its name: made under a name of ours that no
// one else has (or the parent's own), filled with the run's bytes, and its
// name released once the relay has attached or the run has ended; the
// record's slots as the relay stores them.
#ifndef RELAY_PARENT_RUN_BLOCK_H
#define RELAY_PARENT_RUN_BLOCK_H

#include "common.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace relay::detail {

class RunBlock {
public:
    // Makes the block of `bytes` under the parent's `chosen` name (one try)
    // or a name of ours, and finds its record.
    void create(const std::string& bytes, const std::optional<std::string>& chosen);

    const std::string& name() const { return name_; }
    std::optional<std::uint8_t> byte(std::size_t offset) const { return view_.byte(offset); }
    void store(std::size_t offset, std::uint8_t value) { view_.store(offset, value); }
    // The block's bytes as they are now.
    std::string bytes() const;

    // Whether the block holds an extension record, and its slots, as the
    // relay stores them (only where it holds one).
    bool hasRecord() const { return record_.has_value(); }
    std::uint32_t slot(std::size_t offset) const { return view_.word(*record_ + offset); }
    // Changes a slot that the relay reads again after it has taken the
    // record; nothing where it has not (or there is no record). Returns
    // whether it was changed.
    bool changeTakenSlot(std::size_t offset, std::uint32_t value);

    void releaseNameOnceAttached();
    void releaseName();
    // In a process that did not make the block (a fork's child).
    void letGo() noexcept { mapping_.letGo(); }

private:
    BlockMapping mapping_;
    std::string name_;
    BlockView view_;
    // Where the block's extension record starts, if it has one.
    std::optional<std::size_t> record_;
    bool nameReleased_ = false;
};

} // namespace relay::detail

#endif
