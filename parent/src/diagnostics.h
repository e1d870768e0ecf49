// What the relay writes to its standard error (a loader's or a sanitizer's
// words; nothing in a sound run), read as it comes and its first part kept
// for Outcome::relayError.
#ifndef RELAY_PARENT_DIAGNOSTICS_H
#define RELAY_PARENT_DIAGNOSTICS_H

#include "platform.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace relay::detail {

class Diagnostics {
public:
    // Takes what the relay wrote to its standard error, keeping the first part.
    void read(RelayProcess& relay);
    void keep(std::string_view bytes);
    // What was kept, and a line that says how much more there was.
    std::string text() const;

private:
    std::string kept_; // the first bytes of the relay's standard error
    std::size_t size_ = 0;
};

} // namespace relay::detail

#endif
