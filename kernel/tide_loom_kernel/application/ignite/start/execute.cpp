// The start entry: names the runtime, refuses a browser that is running or starting, clears a
// runtime whose browser died, and runs the locked start under the browser's lock.
#include "browser_ids.hpp"
#include "outside_text.hpp"
#include "proxy/proxy_plan.hpp"
#include "start/state_check.hpp"

namespace ignite {
namespace {

py::str trace_line(const char* phase, py::handle remote, py::handle local) {
    return py::str("ignite phase={} browser_id={} runtime_browser_id={}")
        .format(phase, remote, local);
}

void log_step_time(const loom::Scope& g, const char* step, py::handle start, py::handle remote,
                   py::handle local) {
    g["log_perf"](g["logger"], "ignite", step, start, "browser_id"_a = remote,
                  "runtime_browser_id"_a = local);
}

// Ids name directories, records, locks and log files, and they appear in trace lines: one
// that is no plain name is refused before anything uses it.
py::object refuse_invalid_id(const loom::Scope& g, py::handle id) {
    return g["_fail"](g["ErrorCode"].attr("BROWSER_LAUNCH_FAILED"),
                      g["Phase"].attr("VALIDATE_INPUT"), invalid_browser_id_message(id));
}

py::object lock_timeout(const loom::Scope& g, py::handle local) {
    return g["_fail"](g["ErrorCode"].attr("LOCK_ACQUIRE_TIMEOUT"), g["Phase"].attr("ACQUIRE_LOCK"),
                      py::str("Failed to acquire lock for {}").format(local));
}

// A debug_port given as a number beyond the last port, or as no number at all, is refused
// before anything is launched; none, 0 or a negative number leave the port to be picked.
py::object invalid_debug_port_message(const loom::Scope& g, const py::dict& kwargs) {
    py::object option = kwargs.attr("get")("debug_port");
    if (!loom::truthy(option)) {
        return py::none();
    }
    loom::Outcome port = loom::try_call([&] { return loom::to_int(option); });
    port.reraise_unless(py::make_tuple(g["ValueError"], g["TypeError"]));
    if (!port.failed() && !(port.value() > py::int_(65535))) {
        return py::none();
    }
    return py::str(
               "Invalid debug_port {}: give a port from 1 to 65535, or none to have one "
               "picked")
        .format(cut_long_text(loom::repr(option)));
}

// The proxy session this start left open. Starts of different browsers may overlap on one
// service, so each start's session is kept under its runtime id; the shared attribute only
// counts when no other start has claimed its value.
py::object claim_pending_session(py::handle self, py::handle local) {
    py::object sessions = self.attr("_pending_close_sessions");
    py::object session = sessions.attr("pop")(local, py::none());
    if (session.is_none()) {
        py::object shared = self.attr("_pending_close_session_id");
        if (!shared.is_none() && !loom::contains(sessions.attr("values")(), shared)) {
            session = shared;
        }
    }
    return session;
}

// The browser's lock holds within this process; a host that offers one spanning its processes
// keeps two of them from starting the browser at once. Its value is false while another start
// holds it; without it, this process's lock is the only one.
py::object claim_start(const loom::Scope& g, py::handle self, py::handle local) {
    py::object store = self.attr("_runtime_store");
    py::object claim = g.attr_or(store, "claim_start", py::none());
    if (claim.is_none()) {
        return g.import_from("contextlib", "nullcontext")(true);
    }
    return claim(local);
}

// A start interrupted by cancellation, by closing its coroutine (or any BaseException) must not
// stay STARTING for ever. Nothing may be awaited here: the session close goes to a background
// task.
void forget_interrupted_start(const loom::Scope& g, py::handle self, py::handle local,
                              py::handle starting) {
    py::object runtimes = self.attr("_runtimes");
    if (runtimes.attr("get")(local).is(starting)) {
        runtimes.attr("pop")(local, py::none());
    }
    loom::Outcome scheduled = loom::try_call([&] {
        py::object session = claim_pending_session(self, local);
        if (!session.is_none()) {
            loom::spawn(g, self.attr("_close_session_best_effort")(session));
        }
    });
    // The interruption must go on; a session that cannot be closed only reaches the log.
    if (scheduled.failed()) {
        scheduled.log(g["logger"].attr("warning"), "Could not schedule the proxy session close",
                      "extra"_a = py::dict("runtime_browser_id"_a = local));
    }
}

// The locked start and its timing record.
loom::Coro execute_locked_timed(loom::Scope g, py::object self, py::object remote, py::object local,
                                py::object start_time, py::dict kwargs) {
    loom::Local locked_start = g["time"].attr("perf_counter")();
    loom::Local result =
        co_await loom::call_method(self, "_execute_locked", remote, local, start_time, **kwargs);
    g["log_perf"](g["logger"], "ignite", "execute_locked", locked_start, "browser_id"_a = remote,
                  "runtime_browser_id"_a = local, "success"_a = result.attr("success"));
    co_return result;
}

// Runs the locked start; an Exception from it (or from its timing record) becomes the retryable
// launch failure.
loom::Coro run_locked_start(loom::Scope g, py::object self, py::object remote, py::object local,
                            py::object start_time, py::dict kwargs, py::object starting) {
    loom::Outcome ran =
        co_await loom::try_await(execute_locked_timed(g, self, remote, local, start_time, kwargs))
            .on_interruption([&] { forget_interrupted_start(g, self, local, starting); });
    if (!ran.failed()) {
        co_return ran.value();
    }
    auto handling = ran.handling();
    ran.log(g["logger"].attr("error"), "ignite failed",
            "extra"_a = py::dict("browser_id"_a = remote, "runtime_browser_id"_a = local));
    self.attr("_runtimes").attr("pop")(local, py::none());
    co_return g["_fail"](g["ErrorCode"].attr("BROWSER_LAUNCH_FAILED"),
                         g["Phase"].attr("LAUNCH_BROWSER"), cut_long_text(ran.message()),
                         "retryable"_a = true, "next_action"_a = "retry");
}

loom::Coro execute(loom::Scope g, py::object self, py::object browser_id, py::dict kwargs) {
    loom::Local start_time = g["time"].attr("time")();
    loom::Local perf_start = g["time"].attr("perf_counter")();
    loom::Local remote = browser_id;
    loom::Local runtime_option = kwargs.attr("pop")("runtime_browser_id", py::none());
    if (!is_valid_browser_id(remote)) {
        co_return refuse_invalid_id(g, remote);
    }
    loom::Local<py::str> local =
        loom::truthy(runtime_option) ? py::str(runtime_option) : py::str(remote);
    if (!is_valid_browser_id(local)) {
        co_return refuse_invalid_id(g, local);
    }
    g["_print_debug"](
        py::str("ignite phase=execute_start browser_id={} runtime_browser_id={} kwargs_keys={}")
            .format(remote, local, g["sorted"](kwargs)));
    loom::Local refusal =
        co_await refuse_active_runtime(g, self, remote, local, UnfinishedStart::kLeave);
    if (!refusal.is_none()) {
        co_return refusal;
    }
    for (py::object invalid :
         {invalid_proxy_message(g, kwargs), invalid_debug_port_message(g, kwargs)}) {
        if (!invalid.is_none()) {
            co_return g["_fail"](g["ErrorCode"].attr("BROWSER_LAUNCH_FAILED"),
                                 g["Phase"].attr("VALIDATE_INPUT"), invalid);
        }
    }

    loom::Local lock_wait_start;
    auto with_claim = [&](py::object held) -> loom::Coro {
        if (!loom::truthy(held)) {
            co_return already_starting(g);
        }
        // Another start of this browser may have finished while this one waited for the lock.
        loom::Local refused =
            co_await refuse_active_runtime(g, self, remote, local, UnfinishedStart::kClear);
        if (!refused.is_none()) {
            co_return refused;
        }
        loom::Local<py::dict> starting("state"_a = g["BrowserStatus"].attr("STARTING"));
        self.attr("_runtimes")[local] = starting;
        self.attr("_pending_close_session_id") = py::none();
        self.attr("_pending_close_sessions").attr("pop")(local, py::none());

        loom::Local result =
            co_await run_locked_start(g, self, remote, local, start_time, kwargs, starting);

        if (!loom::truthy(result.attr("success"))) {
            // The close runs in a task of its own: a cancellation while it runs ends only the
            // wait for it, and the session is still closed.
            loom::Local session = claim_pending_session(self, local);
            loom::Local closing = loom::spawn(g, self.attr("_close_session_best_effort")(session));
            co_await loom::call_method(g["asyncio"], "shield", closing);
            self.attr("_pending_close_session_id") = py::none();
            self.attr("_invalidate_machine_code_cache")("reason"_a = "browser_start_failure",
                                                        "result"_a = result);
            log_step_time(g, "execute_failed", perf_start, remote, local);
            co_return result;
        }
        log_step_time(g, "execute_total", perf_start, remote, local);
        co_return result;
    };
    auto with_lock_held = [&](py::object) -> loom::Coro {
        log_step_time(g, "lock_wait", lock_wait_start, remote, local);
        g["_print_debug"](trace_line("lock_acquired", remote, local));
        loom::Local claim = claim_start(g, self, local);
        py::object result = co_await loom::async_with(claim, with_claim);
        co_return result;
    };
    // A TimeoutError from asking for the lock to leaving it, outside the locked start (which
    // turns its own failures into results), is the lock's timeout.
    loom::Outcome locked = co_await loom::try_await([&] {
        g["_print_debug"](trace_line("lock_context_create", remote, local));
        py::object lock_context =
            self.attr("_lock_manager").attr("acquire")(local, "timeout"_a = 10.0);
        g["_print_debug"](trace_line("lock_wait_start", remote, local));
        lock_wait_start = g["time"].attr("perf_counter")();
        return loom::async_with(lock_context, with_lock_held);
    });
    locked.reraise_unless(PyExc_TimeoutError);
    if (locked.failed()) {
        co_return lock_timeout(g, local);
    }
    co_return locked.value();
}
LOOM_METHOD(kService, "execute", execute,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                       loom::star_kwargs("kwargs").ann("Any")},
            .returns = "OperationResult[IgniteData]");

}  // namespace
}  // namespace ignite
