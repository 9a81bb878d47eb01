// The gateway restart's entry: finds the running browser, holds the browser's lock for the whole
// restart, and undoes what the restart changed or launched when it does not succeed.
#include "restart/restart_state.hpp"

namespace ignite {
namespace {

// As long as a start waits for the same lock.
constexpr double kLockTimeoutSeconds = 10.0;

void import_names(RestartState& f) {
    const loom::Scope& g = f.g;
    f.kill_process = g.import_from("tide_loom_kernel.application.stop_browser", "_kill_process");
    const char* platform_module = "tide_loom_kernel.infrastructure.runtime.platform_env";
    f.current_os_version = g.import_from(platform_module, "current_os_version");
    f.detect_arch = g.import_from(platform_module, "detect_arch");
    f.detect_os = g.import_from(platform_module, "detect_os");
}

py::object read_saved_payload(RestartState& f) {
    py::object saved = f.runtime_info.attr("get")("gateway_launch_payload");
    if (!loom::truthy(saved)) {
        return f.failure("GATEWAY_LAUNCH_FAILED", "LAUNCH_GATEWAY",
                         py::str("No gateway_launch_payload in runtime - browser may not use a "
                                 "proxy"));
    }
    f.gateway_launch_payload = f.g["GatewayLaunchPayload"].attr("model_validate")(saved);
    return py::none();
}

loom::Coro restart_steps(Restart f) {
    // The browser may have been stopped while this restart waited for its lock.
    loom::Local refused = f->find_running_entry();
    if (!refused.is_none()) {
        co_return refused;
    }
    refused = read_saved_payload(*f);
    if (!refused.is_none()) {
        co_return refused;
    }
    refused = co_await obtain_gateway_start_config(f);
    if (!refused.is_none()) {
        co_return refused;
    }
    py::object result = co_await relaunch_gateway(f);
    co_return result;
}

// A failed result undoes at once; an exception out of the steps does so on its way out (and a
// cancellation without awaiting).
loom::Coro restart_locked(Restart f) {
    f->lock_held = true;
    loom::Local result = co_await f->undo.guard(restart_steps(f));
    if (!loom::truthy(result.attr("success"))) {
        co_await f->undo.unwind();
    }
    co_return result;
}

py::object lock_timeout(const RestartState& f) {
    return f.failure("LOCK_ACQUIRE_TIMEOUT", "ACQUIRE_LOCK",
                     py::str("Failed to acquire lock for {}").format(f.browser_id), true);
}

loom::Coro run_restart(Restart f) {
    import_names(*f);
    // A browser that is not running is refused without waiting for its lock.
    loom::Local refused = f->find_running_entry();
    if (!refused.is_none()) {
        co_return refused;
    }
    // The lock's timeout may come from asking for the lock as well as from waiting for it.
    loom::Outcome locked = co_await loom::try_await([&] {
        py::object lock = f->self.attr("_lock_manager")
                              .attr("acquire")(f->browser_id, "timeout"_a = kLockTimeoutSeconds);
        return loom::async_with(lock, [f](py::object) { return restart_locked(f); });
    });
    // Only the wait for the lock is its timeout; one from inside the restart goes on.
    if (locked.failed_with(PyExc_TimeoutError) && !f->lock_held) {
        co_return lock_timeout(*f);
    }
    if (locked.failed()) {
        locked.reraise();
    }
    co_return locked.value();
}

loom::Coro restart_gateway(loom::Scope g, py::object self, py::object browser_id) {
    return run_restart(loom::make_state<RestartState>(g, self, browser_id));
}
LOOM_METHOD(kService, "restart_gateway", restart_gateway,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str")},
            .returns = "OperationResult[RestartGatewayData]");

}  // namespace

py::object RestartState::failure(const char* code, const char* phase, py::handle message,
                                 bool retryable) const {
    py::object error_code = g["ErrorCode"].attr(code);
    py::dict fields("error_code"_a = error_code.attr("value"), "name"_a = error_code.attr("name"),
                    "phase"_a = g["Phase"].attr(phase).attr("value"), "message"_a = message);
    if (retryable) {
        fields["retryable"] = py::bool_(true);
    }
    py::object error = g["ErrorInfo"](**fields);
    return g["OperationResult"]("success"_a = false, "error"_a = error, "meta"_a = result_meta());
}

py::object RestartState::not_running() const {
    return failure("RUNTIME_NOT_FOUND", "LAUNCH_GATEWAY",
                   py::str("Browser {} is not running").format(browser_id));
}

py::object RestartState::find_running_entry() {
    py::object info = self.attr("_runtimes").attr("get")(browser_id);
    if (!loom::truthy(info)) {
        return failure("RUNTIME_NOT_FOUND", "LAUNCH_GATEWAY",
                       py::str("No runtime for browser {}").format(browser_id));
    }
    // A start in progress has no record yet.
    py::object found_record = info.attr("get")("record");
    py::object state = info.attr("get")("state");
    if (found_record.is_none() || !state.equal(g["BrowserStatus"].attr("RUNNING"))) {
        return not_running();
    }
    runtime_info = info;
    record = found_record;
    return py::none();
}

py::object RestartState::refuse_unless_still_running() const {
    py::object info = self.attr("_runtimes").attr("get")(browser_id);
    if (info.is(runtime_info) && info.attr("get")("record").is(record) &&
        py::object(info.attr("get")("state")).equal(g["BrowserStatus"].attr("RUNNING"))) {
        return py::none();
    }
    return not_running();
}

py::object RestartState::result_meta() const {
    py::object now_ms = loom::to_int(g["time"].attr("time")() * py::int_(1000));
    return g["ResultMeta"]("timestamp_ms"_a = now_ms);
}

void RestartState::trace(const py::str& text) const {
    g["_print_debug"](text);
}

}  // namespace ignite
