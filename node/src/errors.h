// A failure of the parent side as Node's own errors carry one: where the
// library's message ends with the system's text for an errno ("pipe2: Too
// many open files"), the Error gets that errno's `code` ('EMFILE'), Node's
// `errno` (negative, as libuv gives it) and the `syscall` that the message
// names; else only the message.
#ifndef RELAY_NODE_ERRORS_H
#define RELAY_NODE_ERRORS_H

#include <napi.h>

#include <string>

namespace relay_node {

// What the message tells of the system's error; code empty where it tells
// nothing (or on Windows, whose texts are the system's own).
struct SystemError {
    std::string code;
    int errnoValue = 0;
    std::string syscall;
};

SystemError systemErrorOf(const std::string& message);

// An Error with the message and what it tells of the system's error.
napi_value errorValue(napi_env env, const std::string& message);

// The same, to throw.
Napi::Error errorOf(Napi::Env env, const std::string& message);

} // namespace relay_node

#endif
