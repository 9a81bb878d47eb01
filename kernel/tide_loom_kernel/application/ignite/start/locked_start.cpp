// The locked start sequence: from IPC names to the running browser, run while the start entry
// holds the browser's lock. A failure or an interruption after the launch ends what this start
// launched before it goes on.
#include "start/start_steps.hpp"
#include "start_config/start_config_answer.hpp"

namespace ignite {
namespace {

loom::Coro run_steps(Start f) {
    plan_ipc(*f);
    plan_proxy(*f);
    co_await obtain_machine_code_and_platform(f);
    build_start_config_request(*f);

    loom::Local failure = co_await exchange_start_config(f);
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
    py::object result = co_await complete_start(f);
    co_return result;
}

// A failed result undoes the launch; an exception out of the steps does so on its way out (and
// a cancellation at once).
loom::Coro run_start(Start f) {
    loom::Local result = co_await f->undo.guard(run_steps(f));
    if (!loom::truthy(result.attr("success"))) {
        co_await f->undo.unwind();
    }
    co_return result;
}

loom::Coro execute_locked(loom::Scope g, py::object self, py::object browser_id,
                          py::object runtime_browser_id, py::object start_time, py::dict kwargs) {
    return run_start(
        loom::make_state<StartState>(g, self, browser_id, runtime_browser_id, start_time, kwargs));
}
LOOM_METHOD(kService, "_execute_locked", execute_locked,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                       loom::arg("runtime_browser_id").ann("str"),
                       loom::arg("start_time").ann("float"),
                       loom::star_kwargs("kwargs").ann("Any")},
            .returns = "OperationResult[IgniteData]");

}  // namespace

py::object StartState::fail(const char* code, const char* phase, py::handle message,
                            const py::dict& keywords) const {
    self.attr("_runtimes").attr("pop")(runtime_browser_id, py::none());
    return g["_fail"](g["ErrorCode"].attr(code), g["Phase"].attr(phase), message, **keywords);
}

py::dict retry_later() {
    return py::dict("retryable"_a = true, "next_action"_a = "retry");
}

py::object StartState::refuse_start_config(py::handle reported, py::handle message) const {
    clean_up_after_refusal(g, self, runtime_browser_id, reported, /*spare_runtime_in_use=*/false);
    return fail("START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG", message, retry_later());
}

py::object StartState::accept_answer(const char* fallback) const {
    // The answer's proxy session is this start's, a refusal's included: the start entry closes
    // it when the start fails.
    hold_pending_session(sc_response.attr("session_id"));
    if (!loom::truthy(sc_response.attr("success"))) {
        return refuse_start_config(sc_response.attr("error_message"),
                                   refusal_message(sc_response, fallback));
    }
    return py::none();
}

py::dict StartState::ipc_log_context() const {
    return py::dict("browser_id"_a = browser_id, "runtime_browser_id"_a = runtime_browser_id,
                    "ipc_identity"_a = ipc_identity, "ipc_type"_a = ipc_type,
                    "endpoint"_a = browser_ipc_name, "listener_name"_a = listener_name);
}

void StartState::hold_pending_session(py::handle session_id) const {
    self.attr("_pending_close_session_id") = session_id;
    self.attr("_pending_close_sessions")[runtime_browser_id] = session_id;
}

py::object StartState::pending_session() const {
    return self.attr("_pending_close_sessions").attr("get")(runtime_browser_id);
}

void StartState::release_pending_session() const {
    self.attr("_pending_close_session_id") = py::none();
    self.attr("_pending_close_sessions").attr("pop")(runtime_browser_id, py::none());
}

void StartState::trace(const py::str& text) const {
    g["_print_debug"](text);
}

void StartState::log_step_time(const char* step, py::handle start, const py::dict& fields) const {
    g["log_perf"](g["logger"], "ignite", step, start, "browser_id"_a = browser_id,
                  "runtime_browser_id"_a = runtime_browser_id, **fields);
}

py::object StartState::perf_counter() const {
    return g["time"].attr("perf_counter")();
}

}  // namespace ignite
