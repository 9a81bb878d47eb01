// Best-effort support around processes, the server's proxy session and the browser's debugging
// endpoint: none of it may fail a start on its own.
#include <array>
#include <cstddef>

#include "processes/held_processes.hpp"
#include "processes/launched_processes.hpp"

namespace ignite {
namespace {

py::object pid_exists(loom::Scope g, py::object pid) {
    py::object host_pid_exists =
        g.import_from("tide_loom_kernel.infrastructure.runtime.process_util", "pid_exists");
    return host_pid_exists(pid);
}
LOOM_DEF("_pid_exists", pid_exists, .params = {loom::arg("pid").ann("int")}, .returns = "bool");

// A live pid that nothing proves the helper the start launched is left running; the log names
// it, so that whoever knows it for that helper can end it.
void note_unproven_orphan(const loom::Scope& g, const py::object& pid, const py::object& record) {
    if (names_another_process(g, pid) && loom::truthy(g["_pid_exists"](pid))) {
        g["logger"].attr("warning")(
            "Left a stale orphan process running: nothing proves it is the one its start "
            "launched",
            "extra"_a =
                py::dict("pid"_a = pid, "runtime_browser_id"_a = record.attr("browser_id"),
                         "endpoint"_a = g.attr_or(record, "gateway_ipc_endpoint", py::none())));
    }
}

// A pid that is gone already, not ours to signal, or no longer proven to be the helper the
// start launched (its number may now be anyone's) leaves nothing to clean up. The one proven is
// signalled through the pid descriptor its proof holds.
void kill_stale_orphans(loom::Scope g, py::object record) {
    if (record.is_none()) {
        return;
    }
    py::tuple pids = py::make_tuple(record.attr("gateway_pid"), record.attr("relay_pid"));
    std::array<ProcessProof, 2> proofs{gateway_proof(g, record), relay_proof(g, record)};
    for (std::size_t i = 0; i < pids.size(); ++i) {
        py::object pid = pids[i];
        py::object pidfd;
        if (!hold_launched_process(g, pid, proofs[i], pidfd)) {
            note_unproven_orphan(g, pid, record);
            continue;
        }
        loom::try_finally(
            [&] {
                loom::try_call([&] {
                    signal_held_process(g, pid, pidfd, g.import_from("signal", "SIGTERM"));
                    g["logger"].attr("info")("Killed stale orphan process",
                                             "extra"_a = py::dict("pid"_a = pid));
                }).reraise_unless(py::make_tuple(g["OSError"], g["SystemError"]));
            },
            [&] { release_held_process(g, pidfd); });
    }
}
LOOM_DEF("_kill_stale_orphans", kill_stale_orphans,
         .params = {loom::arg("record").ann("RuntimeRecord | None")}, .returns = "None");

loom::Coro close_session_best_effort(loom::Scope g, py::object self, py::object session_id) {
    if (session_id.is_none()) {
        co_return py::none();
    }
    loom::Outcome closed = co_await loom::try_await(
        [&] { return self.attr("_kernel_api").attr("close_proxy_session")(session_id); });
    if (closed.failed()) {
        closed.log(g["logger"].attr("debug"), "close_proxy_session failed for session_id=%d",
                   session_id);
        co_return py::none();
    }
    g["_print_debug"](py::str("ignite: closed orphan proxy session {}").format(session_id));
    co_return py::none();
}
LOOM_METHOD(kService, "_close_session_best_effort", close_session_best_effort,
            .params = {loom::arg("self"), loom::arg("session_id").ann("int | None")},
            .returns = "None");

// The check, given `kernel_pid` (the browser whose endpoint this must be, whichever task runs
// the check) where the host's check takes it: an extra of the host's, which then refuses a port
// another process serves. Otherwise the check as documented.
py::object check_cdp_health(const loom::Scope& g, const py::object& cdp_port,
                            const py::object& kernel_pid) {
    py::object verify = g["verify_cdp_health"];
    if (!kernel_pid.is_none() && g.takes_keyword(verify, "kernel_pid")) {
        return verify(cdp_port, "timeout"_a = kCdpCheckTimeoutSeconds, "kernel_pid"_a = kernel_pid);
    }
    return verify(cdp_port, "timeout"_a = kCdpCheckTimeoutSeconds);
}

loom::Coro verify_cdp_if_needed(loom::Scope g, py::object /*self*/, py::object browser_id,
                                py::object cdp_port, py::object kernel_pid) {
    if (cdp_port.is_none()) {
        co_return py::none();
    }
    loom::Outcome checked =
        co_await loom::try_await([&] { return check_cdp_health(g, cdp_port, kernel_pid); });
    if (!checked.failed()) {
        co_return checked.value();
    }
    checked.log(g["logger"].attr("warning"), "CDP health check raised an exception",
                "extra"_a = py::dict("browser_id"_a = browser_id));
    co_return g["CdpHealthResult"]("healthy"_a = false, "error"_a = "CDP health check exception");
}
LOOM_METHOD(kService, "_verify_cdp_if_needed", verify_cdp_if_needed,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                       loom::arg("cdp_port").ann("int | None"),
                       loom::kw("kernel_pid", py::none()).ann("int | None")},
            .returns = "CdpHealthResult | None");

// Body of the background line selection; captures payload, browser_id, runtime_browser_id and
// check_line_url in that order.
loom::Coro run_line_selection(loom::Scope g) {
    loom::Local payload = g.captured(0);
    loom::Local browser_id = g.captured(1);
    loom::Local runtime_browser_id = g.captured(2);
    loom::Local check_line_url = g.captured(3);
    loom::Local line_select_start = g["time"].attr("perf_counter")();
    loom::Outcome selected = co_await loom::try_await([&] {
        return g["select_gateway_lines_after_start"](payload, "check_line_url"_a = check_line_url,
                                                     "is_home_page"_a = true);
    });
    if (selected.failed()) {
        auto handling = selected.handling();
        g["log_perf"](g["logger"], "ignite", "gateway_line_select_failed", line_select_start,
                      "browser_id"_a = browser_id, "runtime_browser_id"_a = runtime_browser_id);
        selected.log(
            g["logger"].attr("warning"),
            "Gateway line selection failed in background; continuing with existing gateway order",
            "extra"_a =
                py::dict("browser_id"_a = browser_id, "runtime_browser_id"_a = runtime_browser_id));
        co_return py::none();
    }
    g["log_perf"](g["logger"], "ignite", "gateway_line_select_background", line_select_start,
                  "browser_id"_a = browser_id, "runtime_browser_id"_a = runtime_browser_id);
    co_return py::none();
}

void schedule_gateway_line_selection(loom::Scope g, py::object payload, py::object browser_id,
                                     py::object runtime_browser_id, py::object check_line_url) {
    py::object run = g.closure({.name = "_run", .returns = "None"}, run_line_selection,
                               {payload, browser_id, runtime_browser_id, check_line_url});
    loom::spawn(g, run());
    g["log_perf"](g["logger"], "ignite", "gateway_line_select_scheduled",
                  g["time"].attr("perf_counter")(), "browser_id"_a = browser_id,
                  "runtime_browser_id"_a = runtime_browser_id);
}
LOOM_DEF("_schedule_gateway_line_selection", schedule_gateway_line_selection,
         .params = {loom::arg("payload").ann("GatewayLaunchPayload"),
                    loom::kw("browser_id").ann("str"), loom::kw("runtime_browser_id").ann("str"),
                    loom::kw("check_line_url").ann("str | None")},
         .returns = "None");

}  // namespace
}  // namespace ignite
