// The package's native side: one relay::Run per NativeRun, driven for the
// event loop of the thread that started it, by one of two drivers:
//
// - the poll driver (POSIX): the loop watches the run's pollable descriptor
//   with a uv_poll handle and pumps with no wait when it is readable, so a
//   run costs no thread, and no timer while the command is silent;
// - the thread driver (Windows, where a run has no pollable descriptor; on
//   POSIX chosen with RELAY_NODE_DRIVER=thread, read at load, so that it is
//   tested where it can be): a thread of the run's own pumps it with a bound
//   and hands what it got to the loop through a uv_async handle.
//
// Either handle keeps the loop alive until the run has ended, as a child
// process's does. The JavaScript side (index.js) gives each run its onData,
// onClose and onFailure methods; a throw from them (a listener's) is handed
// to Node as an uncaught exception, after the rest of the loop's work.
#include <napi.h>
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "calls.h"
#include "options.h"
#include "package.h"
#include "relay/parent.h"
#include "run_access.h"

namespace {

using relay_node::Calls;
using relay_node::driverChoice;
using relay_node::DriverKind;
using relay_node::optionsFrom;
using relay_node::outcomeObject;
using relay_node::DriverChoice;
using relay_node::PackageRelay;
using relay_node::packageRelay;
using relay_node::stringOf;

// The thread driver: a thread of the run's own pumps it, waiting for output
// with a bound, and hands what it got (output, the outcome, a failure) to
// the run's loop through a uv_async handle, which may fold several sends
// into one call of the loop's side. A pump under way is woken by the abort
// and the kill (the library takes them from any thread, so the JavaScript
// side asks for them at once, and hears their errors where it asked); input
// is a call the library takes from the pumping thread only, so it is queued
// here and written by the thread after its pump, within the bound. Output
// that the loop has not yet taken is held up to a limit; beyond it the
// thread pumps no more until the loop has taken it, so that a busy loop
// holds the command back as the poll driver's does, through the pipe.
class Pumper {
public:
    struct Delivery {
        std::string bytes;
        std::optional<relay::Outcome> outcome;
        std::string failure;
        // The deadline fell while the run was paused: it is taken up again.
        bool takenUp = false;
    };

    Pumper(relay::Run& run, uv_async_t& wake, relay::Input input,
           std::optional<std::chrono::steady_clock::time_point> deadline)
        : run_(run), wake_(wake), inputPiped_(input == relay::Input::pipe), deadline_(deadline),
          inputOpen_(inputPiped_)
    {
    }

    ~Pumper() { stop(); }

    Pumper(const Pumper&) = delete;
    Pumper& operator=(const Pumper&) = delete;

    void start()
    {
        try {
            thread_ = std::thread([this] { drive(); });
        } catch (const std::system_error& error) {
            throw relay::Error(std::string("std::thread(the run's driver): ") + error.what());
        }
    }

    // The loop's side: what the thread has got since the last take.
    Delivery take()
    {
        Delivery delivery;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            delivery.bytes.swap(bytes_);
            delivery.outcome.swap(outcome_);
            delivery.failure.swap(failure_);
            delivery.takenUp = std::exchange(takenUp_, false);
        }
        drained_.notify_one();
        return delivery;
    }

    // The loop's side, checked as the library checks its own writeInput.
    void queueInput(std::string_view bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!inputFailure_.empty()) {
            throw relay::Error(inputFailure_);
        }
        if (!inputPiped_) {
            throw relay::Error("writeInput: the child's standard input is not a pipe of this run (Options::input)");
        }
        if (!inputOpen_) {
            throw relay::Error("writeInput after closeInput: this program has ended the child's standard input");
        }
        if (finished_) {
            throw relay::Error("writeInput after the run's end: the child's standard input is closed");
        }
        input_.append(bytes);
    }

    // The loop's side: the thread stops pumping (the pipe then fills and
    // holds the command back) until resume(), or until the run's deadline,
    // which must still fall: there the thread pumps again, so that the
    // library asks for the abort and the run ends.
    void pause()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        paused_ = true;
    }

    void resume()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            paused_ = false;
        }
        drained_.notify_one();
    }

    void queueClose()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (inputOpen_) {
            inputOpen_ = false;
            closing_ = true;
        }
    }

    // Ends the thread and joins it; the run is left to its owner. A pump
    // under way is woken by asking for the abort: the thread is stopped only
    // for a run that is being dropped (collected, its environment ending),
    // which the library's ~Run aborts anyway.
    void stop() noexcept
    {
        if (!thread_.joinable()) {
            return;
        }
        bool finished = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            finished = finished_;
        }
        drained_.notify_one();
        if (!finished) {
            try {
                run_.requestAbort();
            } catch (const std::exception&) {
                // The pump's bound ends its wait all the same.
            }
        }
        try {
            thread_.join();
        } catch (const std::system_error&) {
            // join fails only for a thread that is not joinable, or is this one.
        }
    }

private:
    // The bound on a pump's wait: short while the JavaScript side may queue
    // input (it waits for the next round), long otherwise (the run's own
    // wakes, the abort and the kill among them, end the wait sooner).
    static constexpr std::chrono::milliseconds inputBound{10};
    static constexpr std::chrono::milliseconds idleBound{500};
    // Output held for the loop beyond which the thread waits for it.
    static constexpr std::size_t heldLimit = 1U << 20U;

    void drive()
    {
        for (;;) {
            std::string input;
            bool closing = false;
            bool inputOpen = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                const auto free = [this] { return stopping_ || (!paused_ && bytes_.size() < heldLimit); };
                if (deadline_) {
                    if (!drained_.wait_until(lock, *deadline_, free)) {
                        // The deadline fell while the loop held the run back
                        // (or kept it waiting for its output): paused no more.
                        takenUp_ = takenUp_ || paused_;
                        paused_ = false;
                        drained_.wait(lock, [this] { return stopping_ || bytes_.size() < heldLimit; });
                    }
                } else {
                    drained_.wait(lock, free);
                }
                if (stopping_) {
                    return;
                }
                input.swap(input_);
                closing = closing_;
                closing_ = false;
                inputOpen = inputOpen_;
            }
            if (!input.empty() || closing) {
                try {
                    if (!input.empty()) {
                        run_.writeInput(input);
                    }
                } catch (const std::exception& error) {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    if (inputFailure_.empty()) {
                        inputFailure_ = error.what();
                    }
                }
                try {
                    if (closing) {
                        run_.closeInput();
                    }
                } catch (const std::exception& error) {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    if (inputFailure_.empty()) {
                        inputFailure_ = error.what();
                    }
                }
            }
            Delivery got;
            try {
                got.outcome = run_.pump([&got](std::string_view piece) { got.bytes.append(piece); },
                                        inputOpen ? inputBound : idleBound);
            } catch (const std::exception& error) {
                got.failure = error.what();
                if (got.failure.empty()) {
                    got.failure = "Run::pump failed without a message";
                }
            }
            const bool last = got.outcome || !got.failure.empty();
            if (got.bytes.empty() && !last) {
                continue;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                bytes_.append(got.bytes);
                if (last) {
                    outcome_ = std::move(got.outcome);
                    failure_ = std::move(got.failure);
                    finished_ = true;
                }
            }
            uv_async_send(&wake_);
            if (last) {
                return;
            }
        }
    }

    relay::Run& run_;
    uv_async_t& wake_;
    const bool inputPiped_;
    const std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::mutex mutex_;
    std::condition_variable drained_;
    // Under mutex_:
    std::string bytes_;
    std::optional<relay::Outcome> outcome_;
    std::string failure_;
    std::string input_;
    std::string inputFailure_;
    bool inputOpen_;
    bool closing_ = false;
    bool finished_ = false;
    bool stopping_ = false;
    bool paused_ = false;
    bool takenUp_ = false;
    std::thread thread_;
};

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
            if (options.abortAfter) {
                deadline_ = std::chrono::steady_clock::now() + *options.abortAfter + std::chrono::milliseconds(1);
            }
            auto watch = std::make_unique<Watch>();
            watch->owner = this;
            if (driverChoice().kind == DriverKind::thread) {
                const int initialised = uv_async_init(loop, &watch->async, &NativeRun::onWake);
                if (initialised != 0) {
                    throw relay::Error(std::string("uv_async_init(the run's wake): ") + uv_strerror(initialised));
                }
                watch->threaded = true;
                watch->async.data = watch.get();
                watch_ = watch.release();
                try {
                    pumper_ = std::make_unique<Pumper>(*run_, watch_->async, options.input, deadline_);
                    pumper_->start();
                } catch (...) {
                    pumper_.reset();
                    stopWatching();
                    throw;
                }
            } else {
                startPolling(loop, std::move(watch));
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
    // The loop's handle (a poll, or the thread driver's wake) outlives its
    // owner until libuv has closed it. The poll driver's timer runs while
    // the run is paused: it keeps the loop alive as the stopped poll no
    // longer does, and falls at the run's deadline.
    struct Watch {
        uv_poll_t poll{};
        uv_async_t async{};
        uv_timer_t timer{};
        bool threaded = false;
        bool timed = false;
        int open = 0;
        NativeRun* owner = nullptr;
        napi_async_cleanup_hook_handle hook = nullptr;

        uv_handle_t* handle()
        {
            return threaded ? reinterpret_cast<uv_handle_t*>(&async) : reinterpret_cast<uv_handle_t*>(&poll);
        }
    };

#ifdef _WIN32
    [[noreturn]] void startPolling(uv_loop_t* /*loop*/, std::unique_ptr<Watch> /*watch*/)
    {
        throw relay::Error("a run on Windows has no pollable descriptor (the thread driver serves it)");
    }
#else
    void startPolling(uv_loop_t* loop, std::unique_ptr<Watch> watch)
    {
        const int descriptor = relay::detail::pollable(*run_);
        const int initialised = uv_poll_init(loop, &watch->poll, descriptor);
        if (initialised != 0) {
            throw relay::Error(std::string("uv_poll_init(the run's pollable): ") + uv_strerror(initialised));
        }
        watch->poll.data = watch.get();
        watch->open = 1;
        const int timer = uv_timer_init(loop, &watch->timer);
        if (timer == 0) {
            watch->timer.data = watch.get();
            watch->timed = true;
            watch->open = 2;
        }
        const int started = uv_poll_start(&watch->poll, UV_READABLE, &NativeRun::onPoll);
        watch_ = watch.release();
        if (timer != 0) {
            stopWatching();
            throw relay::Error(std::string("uv_timer_init(the run's pause): ") + uv_strerror(timer));
        }
        if (started != 0) {
            stopWatching();
            throw relay::Error(std::string("uv_poll_start(the run's pollable): ") + uv_strerror(started));
        }
    }

    static void onPoll(uv_poll_t* handle, int /*status*/, int /*events*/)
    {
        auto* watch = static_cast<Watch*>(handle->data);
        if (watch->owner != nullptr) {
            watch->owner->service();
        }
    }

    // The deadline fell while the run was paused: the run is taken up again
    // for good, so that the library asks for the abort and the run ends.
    static void onPausedTimer(uv_timer_t* handle)
    {
        auto* watch = static_cast<Watch*>(handle->data);
        if (watch->owner != nullptr) {
            // The descriptor is readable by now (the library's deadline,
            // a moment before ours, wakes it): the next service tells
            // JavaScript.
            NativeRun* owner = watch->owner;
            owner->ending_ = true;
            owner->takenUp_ = true;
            owner->pendingFailure_ = owner->takeUp();
            if (!owner->pendingFailure_.empty()) {
                owner->service();
            }
        }
    }
#endif

    static void onWake(uv_async_t* handle)
    {
        auto* watch = static_cast<Watch*>(handle->data);
        if (watch->owner != nullptr) {
            watch->owner->service();
        }
    }

    static void onClosed(uv_handle_t* handle)
    {
        auto* watch = static_cast<Watch*>(handle->data);
        if (--watch->open > 0) {
            return;
        }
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

    // The thread, if any, is joined before its wake is closed.
    void stopWatching()
    {
        pumper_.reset();
        if (watch_ == nullptr) {
            return;
        }
        watch_->owner = nullptr;
        if (watch_->timed) {
            uv_close(reinterpret_cast<uv_handle_t*>(&watch_->timer), &NativeRun::onClosed);
        }
        uv_close(watch_->handle(), &NativeRun::onClosed);
        watch_ = nullptr;
    }

    // Stops taking output from the relay (the pipe then fills and holds the
    // command back, as a paused stream's pipe does) while the loop is kept
    // alive, as a running run keeps it. Once the run is ending (the abort or
    // the kill asked, the deadline passed) it is not held back: the relay
    // must have its output drained to end.
    void holdBack()
    {
        if (paused_ || ending_ || watch_ == nullptr) {
            return;
        }
        paused_ = true;
        if (pumper_) {
            pumper_->pause();
            return;
        }
#ifndef _WIN32
        std::uint64_t wait = 24ULL * 3600 * 1000;
        if (deadline_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
        }
        uv_poll_stop(&watch_->poll);
        uv_timer_start(&watch_->timer, &NativeRun::onPausedTimer, wait, wait > 0 ? wait : 1);
#endif
    }

    // Takes output again; what failed, if anything (then the run has failed).
    std::string takeUp()
    {
        if (!paused_ || watch_ == nullptr) {
            return {};
        }
        paused_ = false;
        if (pumper_) {
            pumper_->resume();
            return {};
        }
#ifndef _WIN32
        uv_timer_stop(&watch_->timer);
        const int started = uv_poll_start(&watch_->poll, UV_READABLE, &NativeRun::onPoll);
        if (started != 0) {
            return std::string("uv_poll_start(the run's pollable, to resume): ") + uv_strerror(started);
        }
#endif
        return {};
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

    // The loop found the pollable readable (a pump with no wait), or the
    // thread woke it (what it got is taken): then what came to JavaScript.
    void service()
    {
        napi_env env = Env();
        napi_handle_scope scope = nullptr;
        if (napi_open_handle_scope(env, &scope) != napi_ok) {
            return;
        }
        std::string bytes;
        std::optional<relay::Outcome> outcome;
        std::string failure;
        bool takenUp = std::exchange(takenUp_, false);
        if (pumper_) {
            Pumper::Delivery delivery = pumper_->take();
            bytes = std::move(delivery.bytes);
            outcome = std::move(delivery.outcome);
            failure = std::move(delivery.failure);
            if (delivery.takenUp) {
                takenUp = true;
                ending_ = true;
                paused_ = false;
            }
        } else if (!pendingFailure_.empty()) {
            failure.swap(pendingFailure_);
        } else {
            try {
                outcome = run_->pump([&](std::string_view piece) { bytes.append(piece); }, std::chrono::milliseconds(0));
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
        // Held in this scope before the run lets go of it at its end.
        napi_value self = nullptr;
        const bool held = napi_get_reference_value(env, self_, &self) == napi_ok && self != nullptr;
        if (outcome || !failure.empty()) {
            stopWatching();
            release();
        }
        Calls calls(env);
        if (held) {
            if (takenUp) {
                calls.callMethod(self, "onTakenUp", calls.null(), *context_);
            }
            if (!bytes.empty()) {
                calls.callMethod(self, "onData", calls.buffer(bytes), *context_);
            }
            if (!failure.empty()) {
                napi_value message = calls.string("relay: " + failure);
                napi_value error = nullptr;
                if (calls.ok() && napi_create_error(env, nullptr, message, &error) == napi_ok) {
                    calls.callMethod(self, "onFailure", error, *context_);
                }
            } else if (outcome) {
                calls.callMethod(self, "onClose", outcomeObject(calls, *outcome), *context_);
            }
            calls.surfaceThrown();
        }
        napi_close_handle_scope(env, scope);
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

    Napi::Value pause(const Napi::CallbackInfo& info)
    {
        holdBack();
        return info.Env().Undefined();
    }

    Napi::Value resume(const Napi::CallbackInfo& info)
    {
        const std::string failed = takeUp();
        if (!failed.empty()) {
            throw Napi::Error::New(info.Env(), "relay: " + failed);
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
            throw Napi::Error::New(info.Env(), "relay: " + failed);
        }
    }

    Napi::Value requestAbort(const Napi::CallbackInfo& info)
    {
        ending(info);
        // index.js has made the signal a number of this system's (or left it out).
        if (info.Length() > 0 && info[0].IsNumber()) {
            const int signal = info[0].As<Napi::Number>().Int32Value();
            return guarded(info, [signal](relay::Run& run) { run.requestAbort(signal); });
        }
        return guarded(info, [](relay::Run& run) { run.requestAbort(); });
    }

    Napi::Value kill(const Napi::CallbackInfo& info)
    {
        ending(info);
        return guarded(info, [](relay::Run& run) { run.kill(); });
    }

    Napi::Value writeInput(const Napi::CallbackInfo& info)
    {
        if (info.Length() < 1 || !info[0].IsBuffer()) {
            throw Napi::TypeError::New(info.Env(), "relay: writeInput(buffer)");
        }
        const auto buffer = info[0].As<Napi::Buffer<char>>();
        const std::string_view bytes(buffer.Data(), buffer.Length());
        return guarded(info, [&](relay::Run& run) {
            if (pumper_) {
                pumper_->queueInput(bytes);
            } else {
                run.writeInput(bytes);
            }
        });
    }

    Napi::Value closeInput(const Napi::CallbackInfo& info)
    {
        return guarded(info, [this](relay::Run& run) {
            if (pumper_) {
                pumper_->queueClose();
            } else {
                run.closeInput();
            }
        });
    }

    Napi::Value ref(const Napi::CallbackInfo& info)
    {
        if (watch_ != nullptr) {
            uv_ref(watch_->handle());
            if (watch_->timed) {
                uv_ref(reinterpret_cast<uv_handle_t*>(&watch_->timer));
            }
            std::uint32_t count = 0;
            if (!strong_ && napi_reference_ref(info.Env(), self_, &count) == napi_ok) {
                strong_ = true;
            }
        }
        return info.Env().Undefined();
    }

    Napi::Value unref(const Napi::CallbackInfo& info)
    {
        if (watch_ != nullptr) {
            uv_unref(watch_->handle());
            if (watch_->timed) {
                uv_unref(reinterpret_cast<uv_handle_t*>(&watch_->timer));
            }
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
    // The thread driver's thread; none with the poll driver.
    std::unique_ptr<Pumper> pumper_;
    Watch* watch_ = nullptr;
    Napi::ObjectReference self_;
    bool strong_ = true;
    std::unique_ptr<Napi::AsyncContext> context_;
    // The run's deadline (abortAfter), as the loop's clock tells it.
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool paused_ = false;
    // The abort or the kill was asked, or the deadline fell: the run is
    // never held back again.
    bool ending_ = false;
    // The deadline fell while paused; JavaScript is told at the next service.
    bool takenUp_ = false;
    std::string pendingFailure_;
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
    const DriverChoice& driver = driverChoice();
    if (!driver.problem.empty()) {
        throw Napi::Error::New(env, "relay: " + driver.problem);
    }
    exports.Set("driver", driver.kind == DriverKind::thread ? "thread" : "poll");
    return exports;
}

} // namespace

NODE_API_MODULE(relay_node, init)
