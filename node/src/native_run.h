// The class NativeRun that lib/run.js makes each run of (native_run.cpp).
#ifndef RELAY_NODE_NATIVE_RUN_H
#define RELAY_NODE_NATIVE_RUN_H

#include <napi.h>

namespace relay_node {

Napi::Function defineNativeRun(Napi::Env env);

} // namespace relay_node

#endif
