/*
 * Builds JavaScript values through Node-API and calls methods with them, with check sorting the
 * failures. A throw from a listener is set aside in thrown_ and work goes on; another failure
 * clears ok_, which nothing sets again. The builders return null when their call fails, and set
 * and callMethod skip a null value, so a caller can chain them without testing each step.
 * surfaceThrown comes last, once the run's end has been told.
 */
#include "calls.h"

#include <uv.h>

#include <memory>
#include <utility>

namespace relay_node {

namespace {

const char* endingName(relay::Ending ending)
{
    switch (ending) {
    case relay::Ending::outputEnded: return "outputEnded";
    case relay::Ending::aborted: return "aborted";
    case relay::Ending::abortTimedOut: return "abortTimedOut";
    case relay::Ending::launchFailed: return "launchFailed";
    case relay::Ending::channelFailed: return "channelFailed";
    case relay::Ending::notAttached: return "notAttached";
    case relay::Ending::relayDied: return "relayDied";
    case relay::Ending::unexpected: return "unexpected";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "unexpected";
}

} // namespace

napi_value Calls::string(const std::string& text)
{
    napi_value value = nullptr;
    check(napi_create_string_utf8(env_, text.data(), text.size(), &value));
    return value;
}

napi_value Calls::number(double number)
{
    napi_value value = nullptr;
    check(napi_create_double(env_, number, &value));
    return value;
}

napi_value Calls::boolean(bool flag)
{
    napi_value value = nullptr;
    check(napi_get_boolean(env_, flag, &value));
    return value;
}

napi_value Calls::null()
{
    napi_value value = nullptr;
    check(napi_get_null(env_, &value));
    return value;
}

napi_value Calls::object()
{
    napi_value value = nullptr;
    check(napi_create_object(env_, &value));
    return value;
}

void Calls::set(napi_value object, const char* name, napi_value value)
{
    // A null value means that its builder failed, so the property is left out instead of passing
    // Node-API a null handle.
    if (ok_ && value != nullptr) {
        check(napi_set_named_property(env_, object, name, value));
    }
}

napi_value Calls::buffer(const std::string& bytes)
{
    napi_value value = nullptr;
    void* data = nullptr;
    check(napi_create_buffer_copy(env_, bytes.size(), bytes.data(), &data, &value));
    return value;
}

napi_value Calls::buffer(std::string&& bytes)
{
    // The string moves to the heap first, because the Buffer will point into its bytes: a short
    // string may keep them inside the object itself, where they would go with the caller's
    // variable.
    auto owned = std::make_unique<std::string>(std::move(bytes));
    napi_value value = nullptr;
    // The status is kept from check, since a refusal here has a fallback and must not clear ok_.
    // Until the release below, owned still holds the bytes, and the fallback passes an lvalue, so
    // it picks the copying overload.
    const napi_status status = napi_create_external_buffer(
        env_, owned->size(), owned->data(),
        [](napi_env /*env*/, void* /*data*/, void* hint) { delete static_cast<std::string*>(hint); }, owned.get(),
        &value);
    if (status == napi_ok) {
        static_cast<void>(owned.release()); // the finalizer deletes it
        return value;
    }
    // Electron's heap allows no outside memory in a Buffer.
    return buffer(*owned);
}

void Calls::callMethod(napi_value self, const char* method, napi_value argument, napi_async_context context)
{
    if (!ok_ || argument == nullptr) {
        return;
    }
    napi_value function = nullptr;
    napi_valuetype type = napi_undefined;
    // A method that is missing or no function is passed over quietly; the order matters, as typeof
    // needs the function just fetched.
    if (!check(napi_get_named_property(env_, self, method, &function)) ||
        !check(napi_typeof(env_, function, &type)) || type != napi_function) {
        return;
    }
    napi_value result = nullptr;
    check(napi_make_callback(env_, context, self, function, 1, &argument, &result));
}

void Calls::surfaceThrown()
{
    // thrown_ is a plain handle, valid only while the handle scope it was made in is open:
    // service() calls this before it closes its scope.
    if (thrown_ != nullptr) {
        napi_fatal_exception(env_, thrown_);
    }
}

bool Calls::check(napi_status status)
{
    // Once ok_ is false even a successful call reports false, so callers stop alike whatever came
    // after the failure.
    if (!ok_) {
        return false;
    }
    if (status == napi_ok) {
        return true;
    }
    bool pending = false;
    napi_value exception = nullptr;
    napi_valuetype type = napi_undefined;
    // The exception is cleared before the status is compared, because with one pending Node-API
    // refuses most later calls. Only napi_pending_exception counts as a listener's throw; another
    // status falls through and ends the calls.
    if (napi_is_exception_pending(env_, &pending) == napi_ok && pending &&
        napi_get_and_clear_last_exception(env_, &exception) == napi_ok &&
        napi_typeof(env_, exception, &type) == napi_ok && status == napi_pending_exception) {
        // A throw of the JavaScript called. Later calls go on, so that
        // the run's end still reaches its listeners.
        if (thrown_ == nullptr) {
            thrown_ = exception;
        }
        return false;
    }
    // JavaScript cannot run (the environment is stopping) or a call
    // failed: nothing more is handed on.
    ok_ = false;
    return false;
}

napi_value outcomeObject(Calls& calls, const relay::Outcome& outcome)
{
    napi_value result = calls.object();
    calls.set(result, "ending", calls.string(endingName(outcome.ending())));
    calls.set(result, "status", calls.optional(outcome.status));
    calls.set(result, "marker", calls.optional(outcome.marker));
    calls.set(result, "relayExitCode", calls.optional(outcome.exitCode));
    calls.set(result, "relaySignal", calls.optional(outcome.signal));
    calls.set(result, "commandExitCode", calls.optional(outcome.commandExitCode));
    calls.set(result, "commandSignal", calls.optional(outcome.commandSignal));
    calls.set(result, "commandState", calls.number(outcome.commandState));
    calls.set(result, "zeroByte", calls.boolean(outcome.zeroByte));
    calls.set(result, "launchProblem", calls.string(outcome.launchProblem));
    // The failed start's code as libuv's (Node's) negative errno, which
    // util.getSystemErrorName names.
    std::optional<int> launchErrno;
    if (outcome.launchError) {
#ifdef _WIN32
        launchErrno = uv_translate_sys_error(static_cast<int>(*outcome.launchError));
#else
        // On POSIX the code is an errno, so only the sign changes: ENOENT, 2, becomes -2.
        launchErrno = -static_cast<int>(*outcome.launchError);
#endif
    }
    calls.set(result, "launchErrno", calls.optional(launchErrno));
    calls.set(result, "relayError", calls.string(outcome.relayError));
    calls.set(result, "description", calls.string(outcome.describe()));
    // A half-filled object is never handed on: callMethod takes the null and makes no call.
    return calls.ok() ? result : nullptr;
}

} // namespace relay_node
