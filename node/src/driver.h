// What a run's driver does for the run (native_run.cpp), whichever it is:
// the poll driver (poll_driver.cpp) or the thread driver (thread_driver.cpp).
// A driver takes the run's output for the loop of the thread that started
// the run and tells the run when it has some; its handle keeps the loop
// alive until the run has ended, as a child process's does.
#ifndef RELAY_NODE_DRIVER_H
#define RELAY_NODE_DRIVER_H

#include <node_api.h>
#include <uv.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "relay/parent.h"

namespace relay_node {

// What the run got since the loop's side last took it.
struct Delivery {
    std::string bytes;
    std::optional<relay::Outcome> outcome;
    std::string failure;
    // The deadline fell while the run was paused: it is taken up again.
    bool takenUp = false;
    // Asked for by watchInput: the input queued is down to the mark asked,
    // or (inputFailure) the command's input has broken.
    bool inputDrained = false;
    std::string inputFailure;
};

// The run as its driver calls it, on the loop's thread.
class Driven {
public:
    // The driver has something for the loop's side: its take() gives it.
    virtual void service() = 0;
    // The deadline fell while the run was paused (the poll driver's timer):
    // the run is taken up again for good, so that the library asks for the
    // abort and the run ends. What failed, if anything.
    virtual std::string takenUpAtDeadline() = 0;
    // A worker that is ended, or a process that leaves, while the run goes
    // on: the run ends as a dropped run does.
    virtual void teardown() = 0;

    Driven(const Driven&) = delete;
    Driven& operator=(const Driven&) = delete;

protected:
    Driven() = default;
    ~Driven() = default;
};

// A run's driver. Its loop's handles outlive the run until libuv has closed
// them: a driver is started by startDriver, ended by stop(), and frees
// itself once the last of its handles has closed.
class Driver {
public:
    // The loop's side: what came since the last take.
    virtual Delivery take() = 0;
    // Stops taking output (the pipe then fills and holds the command back)
    // until takeUp, or until the run's deadline.
    virtual void holdBack() = 0;
    // Takes output again; what failed, if anything.
    virtual std::string takeUp() = 0;
    // Input, checked as the library checks its own writeInput.
    virtual void writeInput(std::string_view bytes) = 0;
    virtual void closeInput() = 0;
    // Input given and not yet taken by the command's pipe, as far as the
    // loop's side can tell.
    virtual std::size_t pendingInput() = 0;
    // Tells the loop's side once (Delivery::inputDrained) that the input
    // queued is down to `mark` bytes, or that the input has broken.
    virtual void watchInput(std::size_t mark) = 0;
    // Whether the driver's handles keep the loop alive.
    virtual void ref() = 0;
    virtual void unref() = 0;
    // Ends the driving and closes the handles; the run is told nothing more.
    virtual void stop() = 0;

    // A worker that is ended, or a process that leaves, while the run goes
    // on: the run ends as a dropped run does, and the handles are closed
    // before the loop.
    void addTeardownHook(napi_env env);

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

protected:
    explicit Driver(Driven& owner) : owner_(&owner) {}
    virtual ~Driver() = default;

    // Closes one of the driver's handles (its data is the Driver); the last
    // to close frees the driver.
    void close(uv_handle_t* handle);

    // The run; none once the driver is stopped (libuv may still call it).
    Driven* owner_;
    // Handles that are open: each is closed before the driver is freed.
    int open_ = 0;

private:
    static void onClosed(uv_handle_t* handle);
    static void onTeardown(napi_async_cleanup_hook_handle hook, void* data);

    napi_async_cleanup_hook_handle hook_ = nullptr;
};

// The driver that this process's runs get (driverChoice), started for `run`
// on `loop`; `deadline` is the run's abortAfter, as the loop's clock tells it.
Driver* startDriver(uv_loop_t* loop, relay::Run& run, Driven& owner, relay::Input input,
                    std::optional<std::chrono::steady_clock::time_point> deadline);

Driver* startPollDriver(uv_loop_t* loop, relay::Run& run, Driven& owner,
                        std::optional<std::chrono::steady_clock::time_point> deadline);
Driver* startThreadDriver(uv_loop_t* loop, relay::Run& run, Driven& owner, relay::Input input,
                          std::optional<std::chrono::steady_clock::time_point> deadline);

} // namespace relay_node

#endif
