// The package's native side: one relay::Run per NativeRun, driven from the
// event loop of the thread that started it. The loop watches the run's
// pollable descriptor with a uv_poll handle and pumps with no wait when it
// is readable, so a run costs no thread, and no timer while the command is
// silent; the handle keeps the loop alive until the run has ended, as a
// child process's does. The JavaScript side (index.js) gives each run its
// onData, onClose and onFailure methods; a throw from them (a listener's) is
// handed to Node as an uncaught exception, after the rest of the pump's work.
#include <napi.h>
#include <uv.h>

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/parent.h"
#include "run_access.h"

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
    return "unexpected";
}

// The relay beside this addon: found once, from the addon's own file with
// its links resolved, never from the current directory. Empty, with the
// reason in `problem`, where it cannot be told.
struct PackageRelay {
    std::string path;
    std::string problem;
};

const PackageRelay& packageRelay()
{
    static const PackageRelay found = [] {
        static const int anchor = 0;
        PackageRelay result;
        Dl_info info{};
        if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) {
            result.problem = "dladdr(the addon) could not name the addon's file";
            return result;
        }
        char* real = realpath(info.dli_fname, nullptr);
        if (real == nullptr) {
            result.problem = std::string("realpath(") + info.dli_fname + "): " + std::strerror(errno);
            return result;
        }
        const std::filesystem::path relay = std::filesystem::path(real).parent_path() / "relay";
        std::free(real);
        std::error_code error;
        if (!std::filesystem::is_regular_file(relay, error)) {
            result.problem = "the package's relay " + relay.string() + " is not there (was the package moved in part?)";
            return result;
        }
        result.path = relay.string();
        return result;
    }();
    return found;
}

std::string stringOf(const Napi::Value& value, const char* what)
{
    if (!value.IsString()) {
        throw Napi::TypeError::New(value.Env(), std::string("relay: ") + what + " must be a string");
    }
    return value.As<Napi::String>().Utf8Value();
}

relay::Options optionsFrom(const Napi::Object& given)
{
    relay::Options options;
    const PackageRelay& relay = packageRelay();
    if (relay.path.empty()) {
        throw Napi::Error::New(given.Env(), "relay: " + relay.problem);
    }
    options.relay = relay.path;
    options.commandLine = stringOf(given.Get("commandLine"), "the command line");
    const Napi::Value cwd = given.Get("cwd");
    if (!cwd.IsUndefined() && !cwd.IsNull()) {
        options.workingDirectory = std::filesystem::path(stringOf(cwd, "cwd"));
    }
    const Napi::Value env = given.Get("env");
    if (env.IsArray()) {
        const Napi::Array entries = env.As<Napi::Array>();
        std::vector<std::string> environment;
        for (std::uint32_t i = 0; i < entries.Length(); ++i) {
            environment.push_back(stringOf(entries.Get(i), "an environment entry"));
        }
        options.environment = std::move(environment);
    }
    const std::string input = stringOf(given.Get("input"), "input");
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
    options.passOnDuringAbort = given.Get("passOnDuringAbort").ToBoolean().Value();
    options.noTerminal = given.Get("noTerminal").ToBoolean().Value();
    return options;
}

Napi::Object outcomeObject(Napi::Env env, const relay::Outcome& outcome)
{
    Napi::Object result = Napi::Object::New(env);
    const auto optional = [&](const char* name, const auto& value) {
        if (value) {
            result.Set(name, Napi::Number::New(env, static_cast<double>(*value)));
        } else {
            result.Set(name, env.Null());
        }
    };
    result.Set("ending", endingName(outcome.ending()));
    optional("status", outcome.status);
    optional("marker", outcome.marker);
    optional("relayExitCode", outcome.exitCode);
    optional("relaySignal", outcome.signal);
    optional("commandExitCode", outcome.commandExitCode);
    optional("commandSignal", outcome.commandSignal);
    result.Set("commandState", Napi::Number::New(env, outcome.commandState));
    result.Set("zeroByte", outcome.zeroByte);
    result.Set("launchProblem", outcome.launchProblem);
    result.Set("relayError", outcome.relayError);
    result.Set("description", outcome.describe());
    return result;
}

class NativeRun : public Napi::ObjectWrap<NativeRun> {
public:
    static Napi::Function define(Napi::Env env)
    {
        return DefineClass(env, "NativeRun",
                           {
                               InstanceMethod<&NativeRun::requestAbort>("requestAbort"),
                               InstanceMethod<&NativeRun::kill>("kill"),
                               InstanceMethod<&NativeRun::writeInput>("writeInput"),
                               InstanceMethod<&NativeRun::closeInput>("closeInput"),
                               InstanceMethod<&NativeRun::ref>("ref"),
                               InstanceMethod<&NativeRun::unref>("unref"),
                               InstanceMethod<&NativeRun::relayProcessId>("relayProcessId"),
                               InstanceMethod<&NativeRun::dispose>("dispose"),
                           });
    }

    explicit NativeRun(const Napi::CallbackInfo& info) : Napi::ObjectWrap<NativeRun>(info)
    {
        Napi::Env env = info.Env();
        if (info.Length() < 1 || !info[0].IsObject()) {
            throw Napi::TypeError::New(env, "relay: NativeRun(options)");
        }
        const relay::Options options = optionsFrom(info[0].As<Napi::Object>());
        uv_loop_t* loop = nullptr;
        if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) {
            throw Napi::Error::New(env, "relay: napi_get_uv_event_loop gave no loop");
        }
        try {
            run_ = std::make_unique<relay::Run>(options);
            const int descriptor = relay::detail::pollable(*run_);
            auto watch = std::make_unique<Watch>();
            watch->owner = this;
            const int initialised = uv_poll_init(loop, &watch->poll, descriptor);
            if (initialised != 0) {
                throw relay::Error(std::string("uv_poll_init(the run's pollable): ") + uv_strerror(initialised));
            }
            watch->poll.data = watch.get();
            const int started = uv_poll_start(&watch->poll, UV_READABLE, &NativeRun::onPoll);
            watch_ = watch.release();
            if (started != 0) {
                stopWatching();
                throw relay::Error(std::string("uv_poll_start(the run's pollable): ") + uv_strerror(started));
            }
            // A worker that is ended, or a process that leaves, while the run
            // goes on: the run ends as a dropped run does, and the handle is
            // closed before the loop.
            if (napi_add_async_cleanup_hook(env, &NativeRun::onTeardown, watch_, &watch_->hook) != napi_ok) {
                watch_->hook = nullptr;
            }
        } catch (const Napi::Error&) {
            throw;
        } catch (const std::exception& error) {
            run_.reset();
            throw Napi::Error::New(env, std::string("relay: ") + error.what());
        }
        context_ = std::make_unique<Napi::AsyncContext>(env, "relay.Run", info.This().As<Napi::Object>());
        // A running run that the loop waits for is kept, as a child process
        // is: its listeners must hear its end. Unref'd, it may be collected.
        self_ = Napi::Persistent(info.This().As<Napi::Object>());
    }

    ~NativeRun() override
    {
        stopWatching();
        // Collected while running (an unref'd run no one holds): ended as a
        // dropped run is, the abort asked for and its report awaited.
        run_.reset();
    }

    NativeRun(const NativeRun&) = delete;
    NativeRun& operator=(const NativeRun&) = delete;

private:
    // The poll handle outlives its owner until libuv has closed it.
    struct Watch {
        uv_poll_t poll{};
        NativeRun* owner = nullptr;
        napi_async_cleanup_hook_handle hook = nullptr;
    };

    static void onPoll(uv_poll_t* handle, int /*status*/, int /*events*/)
    {
        auto* watch = static_cast<Watch*>(handle->data);
        if (watch->owner != nullptr) {
            watch->owner->service();
        }
    }

    static void onClosed(uv_handle_t* handle)
    {
        auto* watch = static_cast<Watch*>(handle->data);
        if (watch->hook != nullptr) {
            napi_remove_async_cleanup_hook(watch->hook);
        }
        delete watch;
    }

    static void onTeardown(napi_async_cleanup_hook_handle /*hook*/, void* data)
    {
        auto* watch = static_cast<Watch*>(data);
        if (watch->owner != nullptr) {
            NativeRun* owner = watch->owner;
            owner->stopWatching();
            owner->run_.reset();
        }
    }

    void stopWatching()
    {
        if (watch_ == nullptr) {
            return;
        }
        watch_->owner = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(&watch_->poll), &NativeRun::onClosed);
        watch_ = nullptr;
    }

    void release()
    {
        if (strong_) {
            self_.Unref();
            strong_ = false;
        }
    }

    // The loop found the pollable readable: a pump with no wait, then what
    // it gave to JavaScript.
    void service()
    {
        Napi::Env env = Env();
        Napi::HandleScope scope(env);
        std::string bytes;
        std::optional<relay::Outcome> outcome;
        std::string failure;
        try {
            outcome = run_->pump([&](std::string_view piece) { bytes.append(piece); }, std::chrono::milliseconds(0));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (outcome || !failure.empty()) {
            stopWatching();
        }
        Napi::Object self = Value();
        std::optional<Napi::Error> thrown;
        const auto call = [&](const char* method, napi_value argument) {
            try {
                const Napi::Value function = self.Get(method);
                if (function.IsFunction()) {
                    function.As<Napi::Function>().MakeCallback(self, {argument}, *context_);
                }
            } catch (const Napi::Error& error) {
                if (!thrown) {
                    thrown = error;
                }
            }
        };
        if (!bytes.empty()) {
            call("onData", Napi::Buffer<char>::Copy(env, bytes.data(), bytes.size()));
        }
        if (!failure.empty()) {
            release();
            call("onFailure", Napi::Error::New(env, "relay: " + failure).Value());
        } else if (outcome) {
            release();
            call("onClose", outcomeObject(env, *outcome));
        }
        if (thrown) {
            napi_fatal_exception(env, thrown->Value());
        }
    }

    relay::Run& live(Napi::Env env)
    {
        if (!run_) {
            throw Napi::Error::New(env, "relay: the run was ended with its environment");
        }
        return *run_;
    }

    template <typename Step>
    Napi::Value guarded(const Napi::CallbackInfo& info, Step step)
    {
        try {
            step(live(info.Env()));
        } catch (const Napi::Error&) {
            throw;
        } catch (const std::exception& error) {
            throw Napi::Error::New(info.Env(), std::string("relay: ") + error.what());
        }
        return info.Env().Undefined();
    }

    Napi::Value requestAbort(const Napi::CallbackInfo& info)
    {
        return guarded(info, [](relay::Run& run) { run.requestAbort(); });
    }

    Napi::Value kill(const Napi::CallbackInfo& info)
    {
        return guarded(info, [](relay::Run& run) { run.kill(); });
    }

    Napi::Value writeInput(const Napi::CallbackInfo& info)
    {
        if (info.Length() < 1 || !info[0].IsBuffer()) {
            throw Napi::TypeError::New(info.Env(), "relay: writeInput(buffer)");
        }
        const auto buffer = info[0].As<Napi::Buffer<char>>();
        return guarded(info, [&](relay::Run& run) { run.writeInput(std::string_view(buffer.Data(), buffer.Length())); });
    }

    Napi::Value closeInput(const Napi::CallbackInfo& info)
    {
        return guarded(info, [](relay::Run& run) { run.closeInput(); });
    }

    Napi::Value ref(const Napi::CallbackInfo& info)
    {
        if (watch_ != nullptr) {
            uv_ref(reinterpret_cast<uv_handle_t*>(&watch_->poll));
            if (!strong_) {
                self_.Ref();
                strong_ = true;
            }
        }
        return info.Env().Undefined();
    }

    Napi::Value unref(const Napi::CallbackInfo& info)
    {
        if (watch_ != nullptr) {
            uv_unref(reinterpret_cast<uv_handle_t*>(&watch_->poll));
        }
        release();
        return info.Env().Undefined();
    }

    // After a failure of the pump: the run ends now, as a dropped run does.
    Napi::Value dispose(const Napi::CallbackInfo& info)
    {
        stopWatching();
        release();
        run_.reset();
        return info.Env().Undefined();
    }

    Napi::Value relayProcessId(const Napi::CallbackInfo& info)
    {
        if (!run_) {
            return info.Env().Null();
        }
        return Napi::Number::New(info.Env(), static_cast<double>(run_->relayProcessId()));
    }

    std::unique_ptr<relay::Run> run_;
    Watch* watch_ = nullptr;
    Napi::ObjectReference self_;
    bool strong_ = true;
    std::unique_ptr<Napi::AsyncContext> context_;
};

Napi::Value quoteCommandLine(const Napi::CallbackInfo& info)
{
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsArray()) {
        throw Napi::TypeError::New(env, "relay: quoteCommandLine(words)");
    }
    const Napi::Array given = info[0].As<Napi::Array>();
    std::vector<std::string> words;
    for (std::uint32_t i = 0; i < given.Length(); ++i) {
        words.push_back(stringOf(given.Get(i), "a word of the command"));
    }
    try {
        return Napi::String::New(env, relay::quoteCommandLine(words));
    } catch (const std::exception& error) {
        throw Napi::Error::New(env, std::string("relay: ") + error.what());
    }
}

Napi::Object init(Napi::Env env, Napi::Object exports)
{
    exports.Set("NativeRun", NativeRun::define(env));
    exports.Set("quoteCommandLine", Napi::Function::New<quoteCommandLine>(env, "quoteCommandLine"));
    const PackageRelay& relay = packageRelay();
    exports.Set("relayPath", relay.path.empty() ? env.Null() : Napi::String::New(env, relay.path));
    exports.Set("relayProblem", relay.problem);
    return exports;
}

} // namespace

NODE_API_MODULE(relay_node, init)
