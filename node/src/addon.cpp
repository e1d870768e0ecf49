// The package's native side, the module that lib/native.js loads: NativeRun
// (native_run.cpp), one relay::Run each, driven for the event loop of the
// thread that started it by one of two drivers (driver.h):
//
// - the poll driver (POSIX, poll_driver.cpp): the loop watches the run's
//   pollable descriptor with a uv_poll handle and pumps with no wait when it
//   is readable, so a run costs no thread, and no timer while the command is
//   silent;
// - the thread driver (Windows, where a run has no pollable descriptor; on
//   POSIX chosen with RELAY_NODE_DRIVER=thread, read at load, so that it is
//   tested where it can be; thread_driver.cpp): a thread of the run's own
//   pumps it with a bound and hands what it got to the loop through a
//   uv_async handle.
//
// Either handle keeps the loop alive until the run has ended, as a child
// process's does. What the package settles at its load (its relay, the
// driver) is in package.cpp, the calls into JavaScript in calls.cpp.
#include <napi.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "native_run.h"
#include "options.h"
#include "package.h"
#include "relay/parent.h"

namespace {

Napi::Value quoteCommandLine(const Napi::CallbackInfo& info)
{
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsArray()) {
        throw Napi::TypeError::New(env, "relay: quoteCommandLine(words)");
    }
    const Napi::Array given = info[0].As<Napi::Array>();
    std::vector<std::string> words;
    for (std::uint32_t i = 0; i < given.Length(); ++i) {
        words.push_back(relay_node::stringOf(given.Get(i), "a word of the command"));
    }
    try {
        return Napi::String::New(env, relay::quoteCommandLine(words));
    } catch (const std::exception& error) {
        throw Napi::Error::New(env, std::string("relay: ") + error.what());
    }
}

Napi::Object init(Napi::Env env, Napi::Object exports)
{
    exports.Set("NativeRun", relay_node::defineNativeRun(env));
    exports.Set("quoteCommandLine", Napi::Function::New<quoteCommandLine>(env, "quoteCommandLine"));
    const relay_node::PackageRelay& relay = relay_node::packageRelay();
    exports.Set("relayPath", relay.path.empty() ? env.Null() : Napi::String::New(env, relay.path));
    exports.Set("relayProblem", relay.problem);
    const relay_node::DriverChoice& driver = relay_node::driverChoice();
    if (!driver.problem.empty()) {
        throw Napi::Error::New(env, "relay: " + driver.problem);
    }
    exports.Set("driver", driver.kind == relay_node::DriverKind::thread ? "thread" : "poll");
    return exports;
}

} // namespace

NODE_API_MODULE(relay_node, init)
