// The locked start sequence: eighteen steps from IPC names to the running browser, run while
// the start entry holds the browser's lock. A failure or an interruption after the launch ends
// what this start launched before it goes on.
#include <exception>

#include "start_steps.hpp"

namespace ignite {
namespace {
using namespace pybind11::literals;

// The steps run in this fixed order. Each of the four checked steps returns None to go on, or a
// failure result that ends the run and becomes its result.
loom::Coro run_steps(StartFrame* f) {
    plan_ipc(*f);
    plan_proxy(*f);
    py::object obtained = co_await obtain_machine_code_and_platform(f);
    // The request is built from what plan_ipc, plan_proxy and the machine-code step stored in the
    // frame, so it must follow them.
    build_start_config_request(*f);

    py::object failure = co_await exchange_start_config(f);
    if (!failure.is_none()) {
        co_return failure;
    }
    failure = co_await provide_binaries(f);
    if (!failure.is_none()) {
        co_return failure;
    }
    failure = co_await refresh_machine_code_and_check_kernel(f);
    if (!failure.is_none()) {
        co_return failure;
    }
    failure = co_await launch_gateway_and_browser(f);
    if (!failure.is_none()) {
        co_return failure;
    }
    // complete_start's result is returned whether or not it reports success; execute_locked checks
    // success afterwards.
    py::object result = co_await complete_start(f);
    co_return result;
}

// Undoes the launch of a failed start. Should the undo itself be cancelled or fail half-way,
// whatever it has not reached yet is ended at once, so no process of the start is left.
loom::Coro undo_everything_launched(StartFrame* f) {
    // When nothing was launched, there is nothing to undo and nothing is awaited.
    if (!has_launched(*f)) {
        co_return py::none();
    }
    try {
        py::object undone = co_await undo_launch(f);
    } catch (py::error_already_set&) {
        // After a failed or cancelled undo, whatever is still launched is ended synchronously, and
        // the undo's own error propagates.
        if (has_launched(*f)) {
            undo_launch_at_once(*f);
        }
        throw;
    }
    co_return py::none();
}

loom::Coro execute_locked(loom::Scope g, py::object self, py::object browser_id,
                          py::object runtime_browser_id, py::object start_time, py::dict kwargs) {
    // The frame lives in this coroutine's state and is passed to each step by pointer, so it
    // outlives every awaited step.
    StartFrame f(g, self, browser_id, runtime_browser_id, start_time, kwargs);
    py::object result;
    std::exception_ptr error;
    try {
        result = co_await run_steps(&f);
    } catch (py::error_already_set& e) {
        // Ordinary exceptions are kept for handling after cleanup. Anything else, such as a
        // cancellation or a close, is handled right here without awaiting.
        if (!loom::is_exception(e)) {
            // Cancelled or closed: nothing may be awaited here.
            if (has_launched(f)) {
                undo_launch_at_once(f);
            }
            throw;
        }
        // The error is stored instead of rethrown because C++ forbids co_await inside a handler,
        // and the undo below must be awaited.
        error = std::current_exception();
    }
    // Both a raised error and a result whose success is false trigger the undo.
    if (error || !loom::truthy(result.attr("success"))) {
        py::object undone = co_await undo_everything_launched(&f);
    }
    if (error) {
        // The original exception is rethrown only after the undo finishes. If the undo itself
        // raises, that error propagates instead.
        std::rethrow_exception(error);
    }
    co_return result;
}

}  // namespace

py::object StartFrame::fail(const char* code, const char* phase, py::handle message,
                            const py::dict& keywords) const {
    // Every failure first drops the browser's runtime entry. pop with a default of None tolerates
    // an entry that is already gone.
    self.attr("_runtimes").attr("pop")(runtime_browser_id, py::none());
    return g["_fail"](g["ErrorCode"].attr(code), g["Phase"].attr(phase), message, **keywords);
}

// These keywords mark a start-config refusal as retryable.
py::dict retry_later() {
    return py::dict("retryable"_a = true, "next_action"_a = "retry");
}

py::object StartFrame::refuse_start_config(py::handle reported, py::handle message) const {
    // The cleanup removes local directories only when the reported message matches the
    // missing-remote-browser markers.
    self.attr("_cleanup_local_artifacts_for_missing_remote_browser")(runtime_browser_id, reported);
    return fail("START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG", message, retry_later());
}

py::object StartFrame::refuse_unsuccessful_answer(const char* fallback) const {
    // Returns None on success, so callers can treat the return as "failure or None".
    if (loom::truthy(sc_response.attr("success"))) {
        return py::none();
    }
    py::object reported = sc_response.attr("error_message");
    // An empty or None error_message falls back to the given text, but the raw reported value
    // still drives the cleanup check.
    py::object message = loom::truthy(reported) ? reported : py::str(fallback);
    return refuse_start_config(reported, message);
}

void StartFrame::hold_pending_session(py::handle session_id) const {
    // The session is stored both in the single slot and in the per-browser map;
    // release_pending_session clears both.
    self.attr("_pending_close_session_id") = session_id;
    self.attr("_pending_close_sessions")[runtime_browser_id] = session_id;
}

py::object StartFrame::pending_session() const {
    return self.attr("_pending_close_sessions").attr("get")(runtime_browser_id);
}

void StartFrame::release_pending_session() const {
    self.attr("_pending_close_session_id") = py::none();
    self.attr("_pending_close_sessions").attr("pop")(runtime_browser_id, py::none());
}

void StartFrame::trace(const py::str& text) const {
    g["_print_debug"](text);
}

void StartFrame::log_step_time(const char* step, py::handle start, const py::dict& fields) const {
    g["log_perf"](g["logger"], "ignite", step, start, "browser_id"_a = browser_id,
                  "runtime_browser_id"_a = runtime_browser_id, **fields);
}

py::object StartFrame::perf_counter() const {
    return g["time"].attr("perf_counter")();
}

void def_execute_locked(loom::ClassBody& c) {
    // Extra keyword arguments are collected into kwargs and handed whole to the frame.
    c.def({.name = "_execute_locked",
           .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                      loom::arg("runtime_browser_id").ann("str"),
                      loom::arg("start_time").ann("float"), loom::star_kwargs("kwargs").ann("Any")},
           .returns = "OperationResult[IgniteData]"},
          execute_locked);
}

}  // namespace ignite
