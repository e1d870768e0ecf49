// The relay that came with the C interface's library, found from where the
// library itself lies.
#ifndef RELAY_C_PACKAGE_RELAY_H
#define RELAY_C_PACKAGE_RELAY_H

#include <filesystem>

namespace relay_c {

// Beside the library (a build tree, Windows, the Python package), else where
// the package installs programs; a relay::Error that says why where neither
// is there or the library's place cannot be told.
std::filesystem::path packageRelay();

} // namespace relay_c

#endif
