/*
 * Holds what both drivers share: the choice between them and their end. At teardown the hook asks
 * the owner to end the run, whose stop() closes the handles; the last onClosed then frees the
 * driver.
 */
#include "driver.h"

#include "package.h"

namespace relay_node {

void Driver::addTeardownHook(napi_env env)
{
    if (napi_add_async_cleanup_hook(env, &Driver::onTeardown, this, &hook_) != napi_ok) {
        hook_ = nullptr;
    }
}

void Driver::close(uv_handle_t* handle)
{
    uv_close(handle, &Driver::onClosed);
}

void Driver::onClosed(uv_handle_t* handle)
{
    auto* driver = static_cast<Driver*>(handle->data);
    if (--driver->open_ > 0) {
        return;
    }
    // Removing the hook tells Node that this clean-up is finished, so it waits until no handle is
    // open. hook_ is null where registering failed.
    if (driver->hook_ != nullptr) {
        napi_remove_async_cleanup_hook(driver->hook_);
    }
    delete driver;
}

void Driver::onTeardown(napi_async_cleanup_hook_handle /*hook*/, void* data)
{
    auto* driver = static_cast<Driver*>(data);
    if (driver->owner_ != nullptr) {
        driver->owner_->teardown();
    }
}

Driver* startDriver(uv_loop_t* loop, relay::Run& run, Driven& owner, relay::Input input,
                    std::optional<std::chrono::steady_clock::time_point> deadline)
{
    if (driverChoice().kind == DriverKind::thread) {
        return startThreadDriver(loop, run, owner, input, deadline);
    }
    return startPollDriver(loop, run, owner, deadline);
}

} // namespace relay_node
