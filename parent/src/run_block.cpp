#include "run_block.h"

#include <atomic>
#include <random>

namespace relay::detail {

namespace {

// The block under a name of ours that no one else has (or the parent's own
// name, which gets one try).
std::string createBlock(BlockMapping& mapping, std::size_t size, const std::optional<std::string>& chosen)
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
        std::string name = namePrefix() + std::to_string(sequence++) + "-" + std::to_string(random() & 0xFFFFFFu);
        if (mapping.create(name, size)) {
            return name;
        }
    }
    throw Error("no free name for the control block after 16 tries (" + namePrefix() + "...)");
}

} // namespace

void RunBlock::create(const std::string& bytes, const std::optional<std::string>& chosen)
{
    record_ = findRecord(bytes);
    name_ = createBlock(mapping_, bytes.size(), chosen);
    view_ = mapping_.view();
    view_.fill(bytes);
}

std::string RunBlock::bytes() const
{
    std::string bytes;
    for (std::size_t offset = 0; offset < view_.size(); ++offset) {
        bytes += static_cast<char>(*view_.byte(offset));
    }
    return bytes;
}

bool RunBlock::changeTakenSlot(std::size_t offset, std::uint32_t value)
{
    // Only a record the relay has taken (it has stored the command's id) may
    // change: before that, the field is still under the checksum.
    if (hasRecord() && slot(RELAY_RECORD_PROCESS_ID_OFFSET) != 0) {
        std::atomic_thread_fence(std::memory_order_acquire);
        view_.storeWord(*record_ + offset, value);
        std::atomic_thread_fence(std::memory_order_release);
        return true;
    }
    return false;
}

void RunBlock::releaseNameOnceAttached()
{
    if (!nameReleased_ && view_.byte(RELAY_MARKER_OFFSET) == markerAttached) {
        mapping_.releaseName(); // the relay holds the block now; nothing is left if we die
        nameReleased_ = true;
    }
}

void RunBlock::releaseName()
{
    if (!nameReleased_) {
        mapping_.releaseName();
        nameReleased_ = true;
    }
}

} // namespace relay::detail
