// The thread driver (Windows, where a run has no pollable descriptor; on
// POSIX chosen with RELAY_NODE_DRIVER=thread, read at load, so that it is
// tested where it can be): a thread of the run's own pumps it with a bound
// and hands what it got to the loop through a uv_async handle.
#include "driver.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace relay_node {

namespace {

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
            delivery.inputDrained = std::exchange(inputDrained_, false);
            if (delivery.inputDrained) {
                delivery.inputFailure = inputFailure_;
            }
        }
        drained_.notify_one();
        return delivery;
    }

    // The loop's side: what is queued here and what the run holds, as the
    // thread last told it.
    std::size_t pendingInput()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return input_.size() + runPending_;
    }

    void watchInput(std::size_t mark)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        inputMark_ = mark;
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

    // The pumping thread's own: the command's id has been seen.
    bool spawnSeen_ = false;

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
                // Short while the command is starting, so that 'spawn' is told soon.
                got.outcome = run_.pump([&got](std::string_view piece) { got.bytes.append(piece); },
                                        inputOpen || !spawnSeen_ ? inputBound : idleBound);
            } catch (const std::exception& error) {
                got.failure = error.what();
                if (got.failure.empty()) {
                    got.failure = "Run::pump failed without a message";
                }
            }
            const bool last = got.outcome || !got.failure.empty();
            bool inputTold = false;
            if (inputOpen && !last) {
                std::string broken;
                try {
                    // An empty write tells whether the input has broken.
                    run_.writeInput({});
                } catch (const std::exception& error) {
                    broken = error.what();
                }
                const std::size_t pending = run_.pendingInput();
                const std::lock_guard<std::mutex> lock(mutex_);
                runPending_ = pending;
                if (!broken.empty() && inputFailure_.empty()) {
                    inputFailure_ = broken;
                }
                if (inputMark_ && (!inputFailure_.empty() || input_.size() + pending <= *inputMark_)) {
                    inputMark_.reset();
                    inputDrained_ = true;
                    inputTold = true;
                }
            }
            // The command has started: the loop's side tells 'spawn'.
            const bool spawned = !spawnSeen_ && run_.commandProcessId().has_value();
            spawnSeen_ = spawnSeen_ || spawned;
            if (got.bytes.empty() && !last) {
                if (inputTold || spawned) {
                    uv_async_send(&wake_);
                }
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
    std::size_t runPending_ = 0;
    std::optional<std::size_t> inputMark_;
    bool inputDrained_ = false;
    std::thread thread_;
};

class ThreadDriver final : public Driver {
public:
    explicit ThreadDriver(Driven& owner) : Driver(owner) {}

    ~ThreadDriver() override = default;

    ThreadDriver(const ThreadDriver&) = delete;
    ThreadDriver& operator=(const ThreadDriver&) = delete;

    static Driver* start(uv_loop_t* loop, relay::Run& run, Driven& owner, relay::Input input,
                         std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        auto driver = std::make_unique<ThreadDriver>(owner);
        const int initialised = uv_async_init(loop, &driver->wake_, &ThreadDriver::onWake);
        if (initialised != 0) {
            throw relay::Error(std::string("uv_async_init(the run's wake): ") + uv_strerror(initialised));
        }
        driver->wake_.data = static_cast<Driver*>(driver.get());
        driver->open_ = 1;
        ThreadDriver* const running = driver.release();
        try {
            running->pumper_ = std::make_unique<Pumper>(run, running->wake_, input, deadline);
            running->pumper_->start();
        } catch (...) {
            running->stop();
            throw;
        }
        return running;
    }

    Delivery take() override { return pumper_->take(); }

    void holdBack() override { pumper_->pause(); }

    std::string takeUp() override
    {
        pumper_->resume();
        return {};
    }

    void writeInput(std::string_view bytes) override { pumper_->queueInput(bytes); }

    void closeInput() override { pumper_->queueClose(); }

    std::size_t pendingInput() override { return pumper_->pendingInput(); }

    void watchInput(std::size_t mark) override { pumper_->watchInput(mark); }

    void ref() override { uv_ref(reinterpret_cast<uv_handle_t*>(&wake_)); }

    void unref() override { uv_unref(reinterpret_cast<uv_handle_t*>(&wake_)); }

    // The thread is joined before its wake is closed.
    void stop() override
    {
        pumper_.reset();
        owner_ = nullptr;
        close(reinterpret_cast<uv_handle_t*>(&wake_));
    }

private:
    static void onWake(uv_async_t* handle)
    {
        auto* driver = static_cast<ThreadDriver*>(static_cast<Driver*>(handle->data));
        if (driver->owner_ != nullptr) {
            driver->owner_->service();
        }
    }

    uv_async_t wake_{};
    std::unique_ptr<Pumper> pumper_;
};

} // namespace

Driver* startThreadDriver(uv_loop_t* loop, relay::Run& run, Driven& owner, relay::Input input,
                          std::optional<std::chrono::steady_clock::time_point> deadline)
{
    return ThreadDriver::start(loop, run, owner, input, deadline);
}

} // namespace relay_node
