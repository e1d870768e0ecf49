/*
 * Turns the JavaScript object that describes a run into relay::Options. optionsFrom takes the
 * properties one after another, so the first bad one decides the error. Text passes through
 * stringOf and paths also through pathFrom, which keeps the "relay: " prefix on the messages
 * JavaScript sees. An optional number of another type leaves the library's default in place.
 */
#include "options.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "package.h"
#include "paths.h"

namespace relay_node {

std::string stringOf(const Napi::Value& value, const char* what)
{
    if (!value.IsString()) {
        throw Napi::TypeError::New(value.Env(), std::string("relay: ") + what + " must be a string");
    }
    return value.As<Napi::String>().Utf8Value();
}

namespace {

// Rethrows as Napi::Error because node-addon-api turns that type into a JavaScript exception.
std::filesystem::path pathFrom(Napi::Env env, const std::string& text)
{
    try {
        return pathOf(text);
    } catch (const std::exception& error) {
        throw Napi::Error::New(env, std::string("relay: ") + error.what());
    }
}

} // namespace

relay::Options optionsFrom(const Napi::Object& given)
{
    relay::Options options;
    const PackageRelay& relay = packageRelay();
    if (relay.path.empty()) {
        throw Napi::Error::New(given.Env(), "relay: " + relay.problem);
    }
    options.relay = pathFrom(given.Env(), relay.path);
    options.commandLine = stringOf(given.Get("commandLine"), "the command line");
    const Napi::Value cwd = given.Get("cwd");
    if (!cwd.IsUndefined() && !cwd.IsNull()) {
        // stringOf runs before pathFrom is entered, so a cwd that is no string stays a TypeError.
        options.workingDirectory = pathFrom(given.Env(), stringOf(cwd, "cwd"));
    }
    const Napi::Value env = given.Get("env");
    // An empty array still sets an environment, one with no entries; a value that is no array
    // leaves the field untouched.
    if (env.IsArray()) {
        const Napi::Array entries = env.As<Napi::Array>();
        std::vector<std::string> environment;
        for (std::uint32_t i = 0; i < entries.Length(); ++i) {
            environment.push_back(stringOf(entries.Get(i), "an environment entry"));
        }
        options.environment = std::move(environment);
    }
    const std::string input = stringOf(given.Get("input"), "input");
    // The choice comes as the text "null": a JavaScript null would already have failed in
    // stringOf.
    if (input == "null") {
        options.input = relay::Input::null;
    } else if (input == "inherit") {
        options.input = relay::Input::inherit;
    } else if (input == "pipe") {
        options.input = relay::Input::pipe;
    } else {
        throw Napi::TypeError::New(given.Env(), "relay: input " + input + " is none of null, 'inherit', 'pipe'");
    }
    const Napi::Value gather = given.Get("gatherMicroseconds");
    if (gather.IsNumber()) {
        options.gather = std::chrono::microseconds(gather.As<Napi::Number>().Int64Value());
    }
    // ToBoolean takes a missing property as false, so these three flags may be left out.
    options.passOnDuringAbort = given.Get("passOnDuringAbort").ToBoolean().Value();
    options.noTerminal = given.Get("noTerminal").ToBoolean().Value();
    options.readAvailable = given.Get("readAvailable").ToBoolean().Value();
    const Napi::Value abortSignal = given.Get("abortSignal");
    if (abortSignal.IsNumber()) {
        options.abortSignal = abortSignal.As<Napi::Number>().Int32Value();
    }
    const Napi::Value abortAfter = given.Get("abortAfterMilliseconds");
    if (abortAfter.IsNumber()) {
        options.abortAfter = std::chrono::milliseconds(abortAfter.As<Napi::Number>().Int64Value());
    }
    return options;
}

} // namespace relay_node
