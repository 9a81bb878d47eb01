// Best-effort support around processes, the server's proxy session and the browser's debugging
// endpoint: none of it may fail a start on its own.
#include "ignite.hpp"

namespace ignite {
namespace {

using namespace pybind11::literals;

// Looks up the host's process_util.pid_exists on every call and returns its answer unchanged, as
// the bool the binding declares.
py::object pid_exists(loom::Scope g, py::object pid) {
    py::object host_pid_exists =
        g.import_from("tide_loom_kernel.infrastructure.runtime.process_util", "pid_exists");
    return host_pid_exists(pid);
}

// Only a positive int names one process: 0 and negative pids address process groups, and a
// bool would pass for 1. Our own pid would end the service itself.
bool may_signal(const py::object& pid, const py::object& own_pid) {
    // PyLong_Check also accepts int subclasses, bool among them, so bool is refused separately;
    // True would otherwise pass as pid 1.
    if (!PyLong_Check(pid.ptr()) || PyBool_Check(pid.ptr())) {
        return false;
    }
    // For example, pid 1234 with our own pid 999 may be signalled, while 0, -5 or 999 may not.
    return pid > py::int_(0) && !pid.equal(own_pid);
}

// Sends SIGTERM to the record's gateway and relay pids without waiting for either to exit. A None
// record does nothing, and each pid is checked on its own, so a skipped gateway pid still leaves
// the relay pid to be signalled.
void kill_stale_orphans(loom::Scope g, py::object record) {
    if (loom::is_none(record)) {
        return;
    }
    py::module_ os = py::module_::import("os");
    py::module_ signal = py::module_::import("signal");
    // Both attributes are read before any signal is sent, so a record lacking either raises before
    // anything is signalled.
    py::tuple pids = py::make_tuple(record.attr("gateway_pid"), record.attr("relay_pid"));
    py::object own_pid = os.attr("getpid")();
    for (py::handle entry : pids) {
        py::object pid = py::reinterpret_borrow<py::object>(entry);
        if (loom::is_none(pid) || !may_signal(pid, own_pid)) {
            continue;
        }
        try {
            os.attr("kill")(pid, signal.attr("SIGTERM"));
            // The log line is written only once os.kill has returned without raising.
            g["logger"].attr("info")("Killed stale orphan process",
                                     "extra"_a = py::dict("pid"_a = pid));
        } catch (py::error_already_set& e) {
            // Gone already, or not ours to signal: nothing left to clean up.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_SystemError)) {
                // Any other error propagates and leaves the rest of the tuple unsignalled; for
                // example, a gateway pid failing this way means the relay pid is never tried.
                throw;
            }
        }
    }
}

// Coroutine method: a None session id closes nothing. Otherwise it awaits the kernel API's
// close_proxy_session. A failure that loom::is_exception accepts is logged at debug level with its
// traceback and swallowed, so the caller never sees it, while anything else propagates.
loom::Coro close_session_best_effort(loom::Scope g, py::object self, py::object session_id) {
    if (loom::is_none(session_id)) {
        co_return py::none();
    }
    try {
        py::object closing = self.attr("_kernel_api").attr("close_proxy_session")(session_id);
        py::object ignored = co_await closing;
        // This debug line is printed only when the close has completed without raising.
        g["_print_debug"](py::str("ignite: closed orphan proxy session {}").format(session_id));
    } catch (py::error_already_set& e) {
        if (!loom::is_exception(e)) {
            throw;
        }
        loom::Handling handling(e);
        g["logger"].attr("debug")("close_proxy_session failed for session_id=%d", session_id,
                                  "exc_info"_a = true);
    }
    co_return py::none();
}

// Returns None without checking when there is no debugging port. Otherwise it returns
// verify_cdp_health's own result; its 30.0 s timeout is the same value as kCdpCheckTimeoutSeconds.
loom::Coro verify_cdp_if_needed(loom::Scope g, py::object /*self*/, py::object browser_id,
                                py::object cdp_port) {
    if (loom::is_none(cdp_port)) {
        co_return py::none();
    }
    try {
        py::object checking = g["verify_cdp_health"](cdp_port, "timeout"_a = 30.0);
        py::object result = co_await checking;
        co_return result;
    } catch (py::error_already_set& e) {
        if (!loom::is_exception(e)) {
            throw;
        }
        loom::Handling handling(e);
        g["logger"].attr("warning")("CDP health check raised an exception",
                                    "extra"_a = py::dict("browser_id"_a = browser_id),
                                    "exc_info"_a = true);
    }
    // Reached only after a swallowed exception, because the successful path returns from inside
    // the try. The caller then gets an unhealthy result with a fixed error text rather than the
    // exception.
    co_return g["CdpHealthResult"]("healthy"_a = false, "error"_a = "CDP health check exception");
}

// Body of the background line selection; captures payload, browser_id, runtime_browser_id and
// check_line_url in that order.
loom::Coro run_line_selection(loom::Scope g) {
    // These indices must follow the order of the capture list built in
    // schedule_gateway_line_selection.
    py::object payload = g.captured(0);
    py::object browser_id = g.captured(1);
    py::object runtime_browser_id = g.captured(2);
    py::object check_line_url = g.captured(3);
    // Taken once, before the selection runs, so both the failure log and the success log measure
    // from the same start.
    py::object line_select_start = g["time"].attr("perf_counter")();
    bool failed = false;
    try {
        py::object selecting = g["select_gateway_lines_after_start"](
            payload, "check_line_url"_a = check_line_url, "is_home_page"_a = true);
        py::object ignored = co_await selecting;
    } catch (py::error_already_set& e) {
        if (!loom::is_exception(e)) {
            throw;
        }
        // The success log is kept outside the try, so an error raised by log_perf itself is never
        // mistaken for a failed selection.
        failed = true;
        loom::Handling handling(e);
        g["log_perf"](g["logger"], "ignite", "gateway_line_select_failed", line_select_start,
                      "browser_id"_a = browser_id, "runtime_browser_id"_a = runtime_browser_id);
        g["logger"].attr("warning")(
            "Gateway line selection failed in background; continuing with existing gateway order",
            "extra"_a =
                py::dict("browser_id"_a = browser_id, "runtime_browser_id"_a = runtime_browser_id),
            "exc_info"_a = true);
    }
    if (!failed) {
        g["log_perf"](g["logger"], "ignite", "gateway_line_select_background", line_select_start,
                      "browser_id"_a = browser_id, "runtime_browser_id"_a = runtime_browser_id);
    }
    co_return py::none();
}

// Returns as soon as the task is created and never awaits the selection, so a failure in it never
// reaches the caller; the coroutine body logs that failure itself.
void schedule_gateway_line_selection(loom::Scope g, py::object payload, py::object browser_id,
                                     py::object runtime_browser_id, py::object check_line_url) {
    py::object run = g.closure({.name = "_run", .returns = "None"}, run_line_selection,
                               {payload, browser_id, runtime_browser_id, check_line_url});
    // Calling the closure only creates the coroutine object; its body runs once the task is
    // scheduled.
    py::object body = run();
    py::object task;
    try {
        task = g["asyncio"].attr("create_task")(body);
    } catch (py::error_already_set&) {
        // No running loop: the body never starts, so close it rather than leave it dangling.
        body.attr("close")();
        // Rethrown after closing, so the caller still learns that nothing was scheduled.
        throw;
    }
    // The loop holds tasks only weakly and nobody awaits this one.
    loom::keep_until_done(g["_background_tasks"], task);
    // Passes the current perf_counter where the other two log_perf calls pass the selection's
    // start time.
    g["log_perf"](g["logger"], "ignite", "gateway_line_select_scheduled",
                  g["time"].attr("perf_counter")(), "browser_id"_a = browser_id,
                  "runtime_browser_id"_a = runtime_browser_id);
}

}  // namespace

// Each def_ function here registers its function under the name and annotated signature the Python
// side sees.
void def_schedule_gateway_line_selection(loom::Module& m) {
    m.def({.name = "_schedule_gateway_line_selection",
           .params = {loom::arg("payload").ann("GatewayLaunchPayload"),
                      loom::kw("browser_id").ann("str"), loom::kw("runtime_browser_id").ann("str"),
                      loom::kw("check_line_url").ann("str | None")},
           .returns = "None"},
          schedule_gateway_line_selection);
}

void def_pid_exists(loom::Module& m) {
    m.def({.name = "_pid_exists", .params = {loom::arg("pid").ann("int")}, .returns = "bool"},
          pid_exists);
}

void def_kill_stale_orphans(loom::Module& m) {
    m.def({.name = "_kill_stale_orphans",
           .params = {loom::arg("record").ann("RuntimeRecord | None")},
           .returns = "None"},
          kill_stale_orphans);
}

// Registered on a class body, so self is listed explicitly as the first parameter.
void def_close_session_best_effort(loom::ClassBody& c) {
    c.def({.name = "_close_session_best_effort",
           .params = {loom::arg("self"), loom::arg("session_id").ann("int | None")},
           .returns = "None"},
          close_session_best_effort);
}

void def_verify_cdp_if_needed(loom::ClassBody& c) {
    c.def({.name = "_verify_cdp_if_needed",
           .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                      loom::arg("cdp_port").ann("int | None")},
           .returns = "CdpHealthResult | None"},
          verify_cdp_if_needed);
}

}  // namespace ignite
