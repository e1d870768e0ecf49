/*
 * Empties the relay's standard error without waiting, keeps the first 4096 bytes and only counts
 * the rest.
 */
#include "diagnostics.h"

namespace relay::detail {

namespace {

// How much of the relay's standard error is kept for the outcome.
constexpr std::size_t relayErrorKept = 4096;

} // namespace

void Diagnostics::read(RelayProcess& relay)
{
    while (relay.isOpen(RelayProcess::Pipe::diagnostics)) {
        const std::optional<std::string_view> got = relay.read(RelayProcess::Pipe::diagnostics);
        if (!got) {
            relay.close(RelayProcess::Pipe::diagnostics);
            return;
        }
        // Nothing there now, but the pipe stays open for a later call.
        if (got->empty()) {
            return;
        }
        keep(*got);
    }
}

void Diagnostics::keep(std::string_view bytes)
{
    // Counts dropped bytes too, for text(): after 5000 bytes, 4096 are kept and 904 reported.
    size_ += bytes.size();
    if (kept_.size() < relayErrorKept) {
        kept_.append(bytes.substr(0, relayErrorKept - kept_.size()));
    }
}

std::string Diagnostics::text() const
{
    std::string text = kept_;
    if (size_ > kept_.size()) {
        text += "\n(" + std::to_string(size_ - kept_.size()) + " more bytes not kept)";
    }
    return text;
}

} // namespace relay::detail
