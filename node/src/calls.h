// What the loop's side hands to JavaScript is built with Node-API's own calls,
// each checked, and never with node-addon-api's, which end the process where
// a call fails and no Error can be made: a worker being terminated refuses
// every call into JavaScript at any moment (from another thread), and the
// loop's callback must then give up quietly, leaving the run to the
// environment's clean-up.
#ifndef RELAY_NODE_CALLS_H
#define RELAY_NODE_CALLS_H

#include <node_api.h>

#include <optional>
#include <string>

#include "relay/parent.h"

namespace relay_node {

class Calls {
public:
    explicit Calls(napi_env env) : env_(env) {}

    bool ok() const { return ok_; }

    napi_value string(const std::string& text);
    napi_value number(double number);
    napi_value boolean(bool flag);
    napi_value null();

    template <typename Value>
    napi_value optional(const std::optional<Value>& given)
    {
        return given ? number(static_cast<double>(*given)) : null();
    }

    napi_value object();
    void set(napi_value object, const char* name, napi_value value);
    napi_value buffer(const std::string& bytes);
    // A Buffer that takes the bytes over, with no copy (where the runtime
    // allows buffers outside its heap; else a copy).
    napi_value buffer(std::string&& bytes);

    // Calls self[method](argument) as a callback from the loop (microtasks
    // and ticks run after it). A throw is kept for Node's uncaught-exception
    // handling; a refusal to run JavaScript at all stops the calls.
    void callMethod(napi_value self, const char* method, napi_value argument, napi_async_context context);

    // What a listener threw, if anything: handed to Node as an uncaught
    // exception, as a stream listener's throw is.
    void surfaceThrown();

private:
    bool check(napi_status status);

    napi_env env_;
    bool ok_ = true;
    napi_value thrown_ = nullptr;
};

// The outcome as the object that lib/result.js makes its Result of; null where
// a call failed.
napi_value outcomeObject(Calls& calls, const relay::Outcome& outcome);

} // namespace relay_node

#endif
