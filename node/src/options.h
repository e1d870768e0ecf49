// What JavaScript gives a run (lib/options.js has checked them already),
// read into the library's terms.
#ifndef RELAY_NODE_OPTIONS_H
#define RELAY_NODE_OPTIONS_H

#include <napi.h>

#include <string>

#include "relay/parent.h"

namespace relay_node {

// The string `value`; else a TypeError that names `what`.
std::string stringOf(const Napi::Value& value, const char* what);

// The options of a run, with the package's relay; an Error where it has none.
relay::Options optionsFrom(const Napi::Object& given);

} // namespace relay_node

#endif
