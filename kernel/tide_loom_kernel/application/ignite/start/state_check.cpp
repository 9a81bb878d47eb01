// The start entry's state check: a browser that is running or starting is refused, and what a
// runtime that is over left behind is cleared away first.
#include "start/state_check.hpp"
#include "process_proof.hpp"

namespace ignite {
namespace {

// The longest a start can still be under way once its kernel is launched: the IPC handshake
// (30 s), the DevTools check (30 s) and the kills after a failed handshake (5 s each), with room
// to spare.
constexpr double kStartingRecordLifetimeSeconds = 80.0;

// A start of this browser is under way: worth trying again once it is over.
py::object already_starting(const loom::Scope& g) {
    return g["_fail"](g["ErrorCode"].attr("ALREADY_STARTING"), g["Phase"].attr("VALIDATE_INPUT"),
                      "Target browser is already starting", "retryable"_a = true,
                      "next_action"_a = "retry");
}

// Whether the kernel a STARTING record names is still the one its start launched.
bool is_recorded_kernel(const loom::Scope& g, const py::object& self, const py::object& local,
                        const py::object& record) {
    py::list marks;
    marks.append(py::str(self.attr("_paths").attr("browser_profile_dir")(local)));
    marks.append(record.attr("browser_ipc_endpoint"));
    return is_launched_process(g, record.attr("browser_pid"),
                               g.attr_or(record, "browser_started", py::none()), marks);
}

// Seconds since the record's kernel was launched: its own age where the host can tell, else
// the age of the start's generation (taken before its downloads, so never less); None when
// neither is known.
py::object kernel_age(const loom::Scope& g, const py::object& record) {
    py::object age = process_age(g, record.attr("browser_pid"));
    py::object generation = record.attr("launch_generation");
    if (age.is_none() && loom::is_int(generation)) {
        age = g["time"].attr("time")() - generation / py::float_(1000.0);
    }
    return age;
}

// Whether a STARTING record on disk (a start of another host process) may still belong to a
// start that runs: its kernel runs, is the one it launched, and was launched recently enough
// for the start to still be waiting for it (its waits for the IPC handshake and DevTools, and
// its kills, take less than kStartingRecordLifetimeSeconds). A start killed with its host leaves
// no other mark, and nothing would ever clear its record.
bool is_start_under_way(const loom::Scope& g, const py::object& self, const py::object& local,
                        const py::object& record) {
    py::object kernel_pid = record.attr("browser_pid");
    if (kernel_pid.is_none() || !loom::truthy(g["_pid_exists"](kernel_pid)) ||
        !is_recorded_kernel(g, self, local, record)) {
        return false;
    }
    py::object age = kernel_age(g, record);
    return age.is_none() || age < py::float_(kStartingRecordLifetimeSeconds);
}

// The record of a start that will never finish goes, and what it launched with it, where that
// is still proven to be what it launched.
loom::Coro clear_unfinished_start(loom::Scope g, py::object self, py::object remote,
                                  py::object local, py::object record) {
    g["logger"].attr("info")(
        "Cleaning up the record of a start that never finished",
        "extra"_a = py::dict("browser_id"_a = remote, "runtime_browser_id"_a = local));
    if (is_recorded_kernel(g, self, local, record)) {
        loom::Local kill_process =
            g.import_from("tide_loom_kernel.application.stop_browser", "_kill_process");
        loom::Local kernel_pid = record.attr("browser_pid");
        co_await loom::call(kill_process, kernel_pid);
        g["logger"].attr("info")("Killed stale orphan process",
                                 "extra"_a = py::dict("pid"_a = kernel_pid));
    }
    g["_kill_stale_orphans"](record);
    self.attr("_runtime_store").attr("delete")(local);
    co_return py::none();
}

// RUNNING: a refusal, or None once a runtime whose browser process is gone has been cleaned
// away.
py::object refuse_running(const loom::Scope& g, const py::object& self, const py::object& remote,
                          const py::object& local, const py::object& record) {
    py::object browser_pid = py::none();
    if (!record.is_none()) {
        browser_pid = record.attr("browser_pid");
    }
    if (!browser_pid.is_none() && !loom::truthy(g["_pid_exists"](browser_pid))) {
        py::dict extra("browser_id"_a = remote, "runtime_browser_id"_a = local,
                       "stale_pid"_a = browser_pid);
        g["logger"].attr("info")("Cleaning up stale runtime (PID dead)", "extra"_a = extra);
        g["_kill_stale_orphans"](record);
        self.attr("_ipc_pool").attr("remove_all")(local);
        self.attr("_runtime_store").attr("delete")(local);
        self.attr("_runtimes").attr("pop")(local, py::none());
        return py::none();
    }
    return g["_fail"](g["ErrorCode"].attr("ALREADY_RUNNING"), g["Phase"].attr("VALIDATE_INPUT"),
                      "Target browser is already running");
}

}  // namespace

// The state check: a refusal result, or None when the start may go on. A RUNNING runtime
// whose browser process is gone is cleaned away first. A STARTING entry is a start of this
// service, under way; a STARTING record on disk is one of another host process, refused only
// while it may still be under way, else cleared.
loom::Coro refuse_active_runtime(loom::Scope g, py::object self, py::object remote,
                                 py::object local) {
    loom::Local info = self.attr("_runtimes").attr("get")(local);
    loom::Local disk_record = py::none();
    if (info.is_none()) {
        disk_record = self.attr("_runtime_store").attr("read")(local);
        if (!disk_record.is_none()) {
            info = py::dict("state"_a = disk_record.attr("state"), "record"_a = disk_record);
        }
    }
    if (info.is_none()) {
        co_return py::none();
    }
    loom::Local state = info.attr("get")("state");
    if (state.equal(g["BrowserStatus"].attr("RUNNING"))) {
        co_return refuse_running(g, self, remote, local, info.attr("get")("record"));
    }
    if (!state.equal(g["BrowserStatus"].attr("STARTING"))) {
        co_return py::none();
    }
    if (disk_record.is_none() || is_start_under_way(g, self, local, disk_record)) {
        co_return already_starting(g);
    }
    co_await clear_unfinished_start(g, self, remote, local, disk_record);
    co_return py::none();
}

}  // namespace ignite
