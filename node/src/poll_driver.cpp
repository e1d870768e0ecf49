// The poll driver (POSIX): the loop watches the run's pollable descriptor
// with a uv_poll handle and pumps with no wait when it is readable, so a run
// costs no thread, and no timer while the command is silent.
#include "driver.h"

#ifndef _WIN32
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "run_access.h"
#endif

namespace relay_node {

#ifdef _WIN32
Driver* startPollDriver(uv_loop_t* /*loop*/, relay::Run& /*run*/, Driven& /*owner*/,
                        std::optional<std::chrono::steady_clock::time_point> /*deadline*/)
{
    throw relay::Error("a run on Windows has no pollable descriptor (the thread driver serves it)");
}
#else
namespace {

class PollDriver final : public Driver {
public:
    PollDriver(relay::Run& run, Driven& owner, std::optional<std::chrono::steady_clock::time_point> deadline)
        : Driver(owner), run_(run), deadline_(deadline)
    {
    }

    ~PollDriver() override = default;

    PollDriver(const PollDriver&) = delete;
    PollDriver& operator=(const PollDriver&) = delete;

    static Driver* start(uv_loop_t* loop, relay::Run& run, Driven& owner,
                         std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        auto driver = std::make_unique<PollDriver>(run, owner, deadline);
        const int descriptor = relay::detail::pollable(run);
        const int initialised = uv_poll_init(loop, &driver->poll_, descriptor);
        if (initialised != 0) {
            throw relay::Error(std::string("uv_poll_init(the run's pollable): ") + uv_strerror(initialised));
        }
        driver->poll_.data = static_cast<Driver*>(driver.get());
        driver->open_ = 1;
        const int timer = uv_timer_init(loop, &driver->timer_);
        if (timer == 0) {
            driver->timer_.data = static_cast<Driver*>(driver.get());
            driver->timed_ = true;
            driver->open_ = 2;
        }
        const int started = uv_poll_start(&driver->poll_, UV_READABLE, &PollDriver::onPoll);
        PollDriver* const running = driver.release();
        if (timer != 0) {
            running->stop();
            throw relay::Error(std::string("uv_timer_init(the run's pause): ") + uv_strerror(timer));
        }
        if (started != 0) {
            running->stop();
            throw relay::Error(std::string("uv_poll_start(the run's pollable): ") + uv_strerror(started));
        }
        return running;
    }

    Delivery take() override
    {
        Delivery delivery;
        delivery.takenUp = std::exchange(takenUp_, false);
        if (!pendingFailure_.empty()) {
            delivery.failure.swap(pendingFailure_);
        } else {
            try {
                delivery.outcome = run_.pump([&](std::string_view piece) { delivery.bytes.append(piece); },
                                             std::chrono::milliseconds(0));
            } catch (const std::exception& error) {
                delivery.failure = error.what();
            }
        }
        if (inputMark_ && !delivery.outcome && delivery.failure.empty()) {
            try {
                // An empty write tells whether the input has broken.
                run_.writeInput({});
                if (run_.pendingInput() <= *inputMark_) {
                    delivery.inputDrained = true;
                    inputMark_.reset();
                }
            } catch (const std::exception& error) {
                delivery.inputFailure = error.what();
                inputMark_.reset();
            }
        }
        return delivery;
    }

    std::size_t pendingInput() override { return run_.pendingInput(); }

    // The pollable is readable while the input pipe takes what is queued:
    // each take looks.
    void watchInput(std::size_t mark) override { inputMark_ = mark; }

    // The poll stops; the timer runs while the run is paused: it keeps the
    // loop alive as the stopped poll no longer does, and falls at the run's
    // deadline.
    void holdBack() override
    {
        std::uint64_t wait = 24ULL * 3600 * 1000;
        if (deadline_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
        }
        uv_poll_stop(&poll_);
        uv_timer_start(&timer_, &PollDriver::onPausedTimer, wait, wait > 0 ? wait : 1);
    }

    std::string takeUp() override
    {
        uv_timer_stop(&timer_);
        const int started = uv_poll_start(&poll_, UV_READABLE, &PollDriver::onPoll);
        if (started != 0) {
            return std::string("uv_poll_start(the run's pollable, to resume): ") + uv_strerror(started);
        }
        return {};
    }

    void writeInput(std::string_view bytes) override { run_.writeInput(bytes); }

    void closeInput() override { run_.closeInput(); }

    void ref() override
    {
        uv_ref(reinterpret_cast<uv_handle_t*>(&poll_));
        if (timed_) {
            uv_ref(reinterpret_cast<uv_handle_t*>(&timer_));
        }
    }

    void unref() override
    {
        uv_unref(reinterpret_cast<uv_handle_t*>(&poll_));
        if (timed_) {
            uv_unref(reinterpret_cast<uv_handle_t*>(&timer_));
        }
    }

    void stop() override
    {
        owner_ = nullptr;
        if (timed_) {
            close(reinterpret_cast<uv_handle_t*>(&timer_));
        }
        close(reinterpret_cast<uv_handle_t*>(&poll_));
    }

private:
    static PollDriver* of(void* data) { return static_cast<PollDriver*>(static_cast<Driver*>(data)); }

    static void onPoll(uv_poll_t* handle, int /*status*/, int /*events*/)
    {
        PollDriver* driver = of(handle->data);
        if (driver->owner_ != nullptr) {
            driver->owner_->service();
        }
    }

    // The deadline fell while the run was paused: the run is taken up again
    // for good, so that the library asks for the abort and the run ends.
    static void onPausedTimer(uv_timer_t* handle)
    {
        PollDriver* driver = of(handle->data);
        if (driver->owner_ != nullptr) {
            // The descriptor is readable by now (the library's deadline,
            // a moment before ours, wakes it): the next service tells
            // JavaScript.
            driver->takenUp_ = true;
            driver->pendingFailure_ = driver->owner_->takenUpAtDeadline();
            if (!driver->pendingFailure_.empty()) {
                driver->owner_->service();
            }
        }
    }

    relay::Run& run_;
    const std::optional<std::chrono::steady_clock::time_point> deadline_;
    uv_poll_t poll_{};
    uv_timer_t timer_{};
    bool timed_ = false;
    // The deadline fell while paused; JavaScript is told at the next service.
    bool takenUp_ = false;
    std::string pendingFailure_;
    std::optional<std::size_t> inputMark_;
};

} // namespace

Driver* startPollDriver(uv_loop_t* loop, relay::Run& run, Driven& owner,
                        std::optional<std::chrono::steady_clock::time_point> deadline)
{
    return PollDriver::start(loop, run, owner, deadline);
}
#endif

} // namespace relay_node
