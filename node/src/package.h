// What the package settles once, at its first load: the relay beside the
// addon, and which driver this process's runs get.
#ifndef RELAY_NODE_PACKAGE_H
#define RELAY_NODE_PACKAGE_H

#include <string>

namespace relay_node {

// The relay beside this addon: found once, from the addon's own file with
// its links resolved, never from the current directory. Empty, with the
// reason in `problem`, where it cannot be told.
struct PackageRelay {
    std::string path;
    std::string problem;
};

const PackageRelay& packageRelay();

// Which driver this process's runs get: chosen once, at the first load.
enum class DriverKind { poll, thread };

struct DriverChoice {
    DriverKind kind = DriverKind::thread;
    std::string problem;
};

const DriverChoice& driverChoice();

} // namespace relay_node

#endif
