/*
 * Passes bytes straight through, copying them only to put a held zero byte in front.
 */
#include "output.h"

#include <string>

namespace relay::detail {

void Output::handOn(std::string_view bytes, const OutputHandler& onOutput)
{
    if (bytes.empty()) {
        return;
    }
    const bool endsInZero = bytes.back() == '\0';
    std::string_view piece = bytes.substr(0, bytes.size() - (endsInZero ? 1 : 0));
    // Outlives the branch because piece views it during onOutput.
    std::string joined;
    if (zeroHeld_) {
        joined.reserve(piece.size() + 1);
        joined += '\0';
        joined.append(piece);
        piece = joined;
    }
    zeroHeld_ = endsInZero;
    // A lone zero byte hands on nothing; a second releases the first.
    if (!piece.empty()) {
        onOutput(piece);
    }
}

} // namespace relay::detail
