// The JavaScript-facing run: one relay::Run per NativeRun, driven for the
// event loop of the thread that started it by a driver (driver.h). The
// JavaScript side (lib/run.js) gives each run its onData, onTakenUp, onClose
// and onFailure methods; a throw from them (a listener's) is handed to Node
// as an uncaught exception, after the rest of the loop's work.
#include "native_run.h"

#include <uv.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "calls.h"
#include "driver.h"
#include "errors.h"
#include "options.h"
#include "relay/parent.h"

namespace relay_node {

namespace {

class NativeRun : public Napi::ObjectWrap<NativeRun>, private Driven {
public:
    static Napi::Function define(Napi::Env env)
    {
        return DefineClass(env, "NativeRun",
                           {
                               InstanceMethod<&NativeRun::requestAbort>("requestAbort"),
                               InstanceMethod<&NativeRun::kill>("kill"),
                               InstanceMethod<&NativeRun::writeInput>("writeInput"),
                               InstanceMethod<&NativeRun::closeInput>("closeInput"),
                               InstanceMethod<&NativeRun::pendingInput>("pendingInput"),
                               InstanceMethod<&NativeRun::watchInput>("watchInput"),
                               InstanceMethod<&NativeRun::ref>("ref"),
                               InstanceMethod<&NativeRun::unref>("unref"),
                               InstanceMethod<&NativeRun::relayProcessId>("relayProcessId"),
                               InstanceMethod<&NativeRun::dispose>("dispose"),
                               InstanceMethod<&NativeRun::pause>("pause"),
                               InstanceMethod<&NativeRun::resume>("resume"),
                               InstanceMethod<&NativeRun::isPaused>("isPaused"),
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
            // The library's deadline counts from its start, a moment before
            // this one: a paused run is taken up again at ours, after it.
            std::optional<std::chrono::steady_clock::time_point> deadline;
            if (options.abortAfter) {
                deadline = std::chrono::steady_clock::now() + *options.abortAfter + std::chrono::milliseconds(1);
            }
            driver_ = startDriver(loop, *run_, *this, options.input, deadline);
            driver_->addTeardownHook(env);
        } catch (const Napi::Error&) {
            throw;
        } catch (const std::exception& error) {
            run_.reset();
            throw errorOf(env, std::string("relay: ") + error.what());
        }
        relayPid_ = run_->relayProcessId();
        context_ = std::make_unique<Napi::AsyncContext>(env, "relay.Run", info.This().As<Napi::Object>());
        // A running run is kept by itself, ref'd or not, as a child process
        // is: its listeners must hear its end. It lets go at its end.
        self_ = Napi::Persistent(info.This().As<Napi::Object>());
    }

    ~NativeRun() override
    {
        stopWatching();
        // A run whose abort timed out, collected with its command still
        // running: ended as a dropped run is (the command killed).
        run_.reset();
    }

    NativeRun(const NativeRun&) = delete;
    NativeRun& operator=(const NativeRun&) = delete;

private:
    void service() override;

    std::string takenUpAtDeadline() override
    {
        ending_ = true;
        return takeUp();
    }

    void teardown() override
    {
        stopWatching();
        run_.reset();
    }

    // The driver's handles are closed; it frees itself once they are.
    void stopWatching()
    {
        if (driver_ == nullptr) {
            return;
        }
        driver_->stop();
        driver_ = nullptr;
    }

    // Stops taking output from the relay (the pipe then fills and holds the
    // command back, as a paused stream's pipe does) while the loop is kept
    // alive, as a running run keeps it. Once the run is ending (the abort or
    // the kill asked, the deadline passed) it is not held back: the relay
    // must have its output drained to end.
    void holdBack()
    {
        if (paused_ || ending_ || driver_ == nullptr) {
            return;
        }
        paused_ = true;
        driver_->holdBack();
    }

    // Takes output again; what failed, if anything (then the run has failed).
    std::string takeUp()
    {
        if (!paused_ || driver_ == nullptr) {
            return {};
        }
        paused_ = false;
        return driver_->takeUp();
    }

    void release()
    {
        // Node-API's own call: the loop's side must never throw (see Calls),
        // and a reference it cannot let go of at the environment's end goes
        // with the environment.
        if (strong_) {
            std::uint32_t count = 0;
            napi_reference_unref(Env(), self_, &count);
            strong_ = false;
        }
    }

    relay::Run& live(Napi::Env env)
    {
        if (!run_) {
            throw Napi::Error::New(env, finished_ ? "relay: input after the run's end: the run has let go of the command's input"
                                                  : "relay: the run was ended with its environment");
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
            throw errorOf(info.Env(), std::string("relay: ") + error.what());
        }
        return info.Env().Undefined();
    }

    Napi::Value pause(const Napi::CallbackInfo& info)
    {
        holdBack();
        return info.Env().Undefined();
    }

    Napi::Value resume(const Napi::CallbackInfo& info)
    {
        const std::string failed = takeUp();
        if (!failed.empty()) {
            throw errorOf(info.Env(), "relay: " + failed);
        }
        return info.Env().Undefined();
    }

    Napi::Value isPaused(const Napi::CallbackInfo& info)
    {
        return Napi::Boolean::New(info.Env(), paused_);
    }

    // The abort and the kill take a paused run up again: the relay ends only
    // once its output is drained.
    void ending(const Napi::CallbackInfo& info)
    {
        ending_ = true;
        const std::string failed = takeUp();
        if (!failed.empty()) {
            throw errorOf(info.Env(), "relay: " + failed);
        }
    }

    Napi::Value requestAbort(const Napi::CallbackInfo& info)
    {
        if (finished_) {
            return info.Env().Undefined();
        }
        ending(info);
        // lib/run.js has made the signal a number of this system's (or left it out).
        if (info.Length() > 0 && info[0].IsNumber()) {
            const int signal = info[0].As<Napi::Number>().Int32Value();
            return guarded(info, [signal](relay::Run& run) { run.requestAbort(signal); });
        }
        return guarded(info, [](relay::Run& run) { run.requestAbort(); });
    }

    // After the run's end: only a run whose abort timed out still has a
    // command to end (its run was kept for it), and lets go of it then;
    // another's command has ended, and its group's number may be another's.
    Napi::Value kill(const Napi::CallbackInfo& info)
    {
        // lib/run.js has made the signal a number of this system's (or left it out).
        const std::optional<int> signal =
            info.Length() > 0 && info[0].IsNumber() ? std::optional<int>(info[0].As<Napi::Number>().Int32Value())
                                                    : std::nullopt;
        const auto killIt = [signal](relay::Run& run) {
            if (signal) {
                run.kill(*signal);
            } else {
                run.kill();
            }
        };
        if (finished_) {
            if (run_) {
                guarded(info, killIt);
#ifndef _WIN32
                // A signal that the command may trap: what a later kill() needs is kept.
                if (signal && *signal != SIGKILL) {
                    return info.Env().Undefined();
                }
#endif
                run_.reset();
            }
            return info.Env().Undefined();
        }
        ending(info);
        return guarded(info, killIt);
    }

    Napi::Value writeInput(const Napi::CallbackInfo& info)
    {
        if (info.Length() < 1 || !info[0].IsBuffer()) {
            throw Napi::TypeError::New(info.Env(), "relay: writeInput(buffer)");
        }
        const auto buffer = info[0].As<Napi::Buffer<char>>();
        const std::string_view bytes(buffer.Data(), buffer.Length());
        return guarded(info, [&](relay::Run& run) {
            if (driver_ != nullptr) {
                driver_->writeInput(bytes);
            } else {
                run.writeInput(bytes);
            }
        });
    }

    Napi::Value closeInput(const Napi::CallbackInfo& info)
    {
        return guarded(info, [this](relay::Run& run) {
            if (driver_ != nullptr) {
                driver_->closeInput();
            } else {
                run.closeInput();
            }
        });
    }

    // Whether the run keeps the loop alive; it is kept itself either way.
    Napi::Value pendingInput(const Napi::CallbackInfo& info)
    {
        const std::size_t pending = driver_ != nullptr ? driver_->pendingInput() : 0;
        return Napi::Number::New(info.Env(), static_cast<double>(pending));
    }

    // onInputDrained comes once the input queued is down to the mark (or
    // with the Error of an input that has broken).
    Napi::Value watchInput(const Napi::CallbackInfo& info)
    {
        if (info.Length() < 1 || !info[0].IsNumber()) {
            throw Napi::TypeError::New(info.Env(), "relay: watchInput(mark)");
        }
        if (driver_ != nullptr) {
            driver_->watchInput(static_cast<std::size_t>(info[0].As<Napi::Number>().Int64Value()));
        }
        return info.Env().Undefined();
    }

    Napi::Value ref(const Napi::CallbackInfo& info)
    {
        if (driver_ != nullptr) {
            driver_->ref();
        }
        return info.Env().Undefined();
    }

    Napi::Value unref(const Napi::CallbackInfo& info)
    {
        if (driver_ != nullptr) {
            driver_->unref();
        }
        return info.Env().Undefined();
    }

    // After a failure of the pump: the run ends now, as a dropped run does.
    Napi::Value dispose(const Napi::CallbackInfo& info)
    {
        finished_ = true;
        stopWatching();
        release();
        run_.reset();
        return info.Env().Undefined();
    }

    Napi::Value relayProcessId(const Napi::CallbackInfo& info)
    {
        return Napi::Number::New(info.Env(), static_cast<double>(relayPid_));
    }

    std::unique_ptr<relay::Run> run_;
    // The poll driver or the thread driver; none once the run has ended.
    Driver* driver_ = nullptr;
    Napi::ObjectReference self_;
    bool strong_ = true;
    std::unique_ptr<Napi::AsyncContext> context_;
    bool paused_ = false;
    // The abort or the kill was asked, or the deadline fell: the run is
    // never held back again.
    bool ending_ = false;
    // The relay has reported: the run's descriptors, mapping and thread are
    // let go of (but a run whose abort timed out, kept for kill()).
    bool finished_ = false;
    // 'spawn' has been told.
    bool spawnTold_ = false;
    long relayPid_ = 0;
};

// The loop found the pollable readable (the poll driver: a pump with no
// wait), or the thread woke it (the thread driver: what it got is taken):
// then what came to JavaScript.
void NativeRun::service()
{
    napi_env env = Env();
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) {
        return;
    }
    Delivery delivery = driver_->take();
    // The command has started (the relay stored its id): told once, before
    // its output, and before the run lets go of it at its end.
    std::optional<long> spawned;
    if (!spawnTold_ && run_) {
        spawned = run_->commandProcessId();
        spawnTold_ = spawned.has_value();
    }
    std::string bytes = std::move(delivery.bytes);
    std::optional<relay::Outcome> outcome = std::move(delivery.outcome);
    std::string failure = std::move(delivery.failure);
    const bool takenUp = delivery.takenUp;
    const bool inputTold = delivery.inputDrained || !delivery.inputFailure.empty();
    const std::string inputFailure = std::move(delivery.inputFailure);
    if (takenUp) {
        ending_ = true;
        paused_ = false;
    }
    // Held in this scope before the run lets go of it at its end.
    napi_value self = nullptr;
    const bool held = napi_get_reference_value(env, self_, &self) == napi_ok && self != nullptr;
    if (outcome || !failure.empty()) {
        stopWatching();
        release();
    }
    if (outcome) {
        // Everything of the run goes now, whatever holds its object, as
        // child_process lets go at 'close'; a command that outlived its
        // abort is kept for kill() (which lets go of it then).
        finished_ = true;
        if (outcome->ending() != relay::Ending::abortTimedOut) {
            run_.reset();
        }
    }
    Calls calls(env);
    if (held) {
        if (spawned) {
            calls.callMethod(self, "onSpawn", calls.number(static_cast<double>(*spawned)), *context_);
        }
        if (takenUp) {
            calls.callMethod(self, "onTakenUp", calls.null(), *context_);
        }
        if (!bytes.empty()) {
            calls.callMethod(self, "onData", calls.buffer(std::move(bytes)), *context_);
        }
        if (inputTold) {
            napi_value told = inputFailure.empty() ? calls.null() : errorValue(env, "relay: " + inputFailure);
            calls.callMethod(self, "onInputDrained", told, *context_);
        }
        if (!failure.empty()) {
            napi_value error = calls.ok() ? errorValue(env, "relay: " + failure) : nullptr;
            if (error != nullptr) {
                calls.callMethod(self, "onFailure", error, *context_);
            }
        } else if (outcome) {
            calls.callMethod(self, "onClose", outcomeObject(calls, *outcome), *context_);
        }
        calls.surfaceThrown();
    }
    napi_close_handle_scope(env, scope);
}

} // namespace

Napi::Function defineNativeRun(Napi::Env env)
{
    return NativeRun::define(env);
}

} // namespace relay_node
