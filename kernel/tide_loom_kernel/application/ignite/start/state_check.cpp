// The start entry's state check: a browser that is running or starting is refused, and what a
// runtime that is over left behind is cleared away first.
#include "start/state_check.hpp"
#include "processes/held_processes.hpp"
#include "processes/launched_processes.hpp"
#include "start/start_waits.hpp"

namespace ignite {
namespace {

// The longest from a gateway's launch to its kernel's: the gateway's settle time (0.5 s) and the
// local work on the profile and the IPC listener, with ample room for a loaded machine.
constexpr double kKernelLaunchGapSeconds = 30.0;

// What proves the kernel a record names (its profile directory is the runtime's).
ProcessProof kernel_proof(const loom::Scope& g, const py::object& self, const py::object& local,
                          const py::object& record) {
    return ignite::kernel_proof(g, record, self.attr("_paths").attr("browser_profile_dir")(local));
}

// Whether the host vouches that every kernel its launcher starts runs as this user with its
// profile folder on its command line: then a pid of another user's, or one whose command line
// lacks the folder, is no kernel of this runtime. An extra of our host's launcher.
bool launcher_vouches(const loom::Scope& g, const py::object& self) {
    return loom::truthy(
        g.attr_or(self.attr("_kernel_launcher"), "vouches_for_kernel_identity", py::bool_(false)));
}

// Why a record's kernel pid is counted gone, as a text for the log record; None while it may
// still be the kernel's. Gone: no process has the pid, the start's own process handle
// (`handle`, None where the runtime has none) has exited, or the pid is proven another process
// (why_not_launched). A handle that has not exited holds the pid for its process. Without a
// proof the pid is taken as the kernel's: a second kernel on its profile would be worse than a
// refusal.
py::object why_kernel_gone(const loom::Scope& g, const py::object& self, const py::object& local,
                           const py::object& record, const py::object& pid,
                           const py::object& handle) {
    if (!loom::truthy(g["_pid_exists"](pid))) {
        return py::str("no process has its pid");
    }
    if (!handle.is_none()) {
        return g.attr(handle, "returncode").is_none()
                   ? py::object(py::none())
                   : py::object(py::str("its process handle has exited"));
    }
    return why_not_launched(g, pid, kernel_proof(g, self, local, record),
                            launcher_vouches(g, self));
}

// Seconds since `pid` was launched: its own age where the host or /proc can tell, else the age of
// the start's generation (taken before its downloads, so never less); None when neither is known.
py::object launched_age(const loom::Scope& g, const py::object& record, const py::object& pid) {
    py::object age = process_age(g, pid);
    py::object generation = g.attr_or(record, "launch_generation", py::none());
    if (age.is_none() && loom::is_int(generation)) {
        age = g["time"].attr("time")() - generation / py::float_(1000.0);
    }
    return age;
}

// Whether `pid` was launched less than `lifetime` seconds ago (or when, cannot be told).
bool is_young(const loom::Scope& g, const py::object& record, const py::object& pid,
              double lifetime) {
    py::object age = launched_age(g, record, pid);
    return age.is_none() || age < py::float_(lifetime);
}

// What a STARTING record on disk (a start of another host process) is taken for.
enum class StartingRecord {
    kOver,      // no start can still own it
    kUnderWay,  // a start may still run: refused, worth retrying
    kStuck,     // its kernel runs unproven, older than any start lasts: refused for good
};

// What a STARTING record on disk is: under way while its kernel runs, and is not proven another
// process, nor proven the one it launched and too old for the start to still be waiting for it.
// A kernel that cannot be told from the start's is taken for it (a second kernel on its profile
// would be worse than a refusal); once older than any start lasts, the start that launched it
// is surely over and only its kernel is left: stuck. A record that names no kernel yet belongs
// to a start between its gateway's launch and its kernel's, while that gateway runs, is the one
// it launched and is young enough. A start killed with its host leaves no other mark, and
// nothing would ever clear its record.
StartingRecord classify_starting_record(const loom::Scope& g, const py::object& self,
                                        const py::object& local, const py::object& record) {
    py::object kernel_pid = record.attr("browser_pid");
    if (kernel_pid.is_none()) {
        py::object gateway_pid = g.attr_or(record, "gateway_pid", py::none());
        bool settling = !gateway_pid.is_none() && loom::truthy(g["_pid_exists"](gateway_pid)) &&
                        is_launched_process(g, gateway_pid, gateway_proof(g, record)) &&
                        is_young(g, record, gateway_pid, kKernelLaunchGapSeconds);
        return settling ? StartingRecord::kUnderWay : StartingRecord::kOver;
    }
    if (!why_kernel_gone(g, self, local, record, kernel_pid, py::none()).is_none()) {
        return StartingRecord::kOver;
    }
    bool young = is_young(g, record, kernel_pid, kStartAfterKernelLaunchSeconds);
    if (is_launched_process(g, kernel_pid, kernel_proof(g, self, local, record))) {
        return young ? StartingRecord::kUnderWay : StartingRecord::kOver;
    }
    return young ? StartingRecord::kUnderWay : StartingRecord::kStuck;
}

// ALREADY_STARTING with `message` and the further keywords of `_fail` in `more`.
py::object starting_failure(const loom::Scope& g, const py::str& message, const py::dict& more) {
    return g["_fail"](g["ErrorCode"].attr("ALREADY_STARTING"), g["Phase"].attr("VALIDATE_INPUT"),
                      message, **more);
}

// ALREADY_STARTING for a record whose start is surely over while a kernel it may have launched
// still runs: not worth retrying, as nothing here will ever clear it; the kernel's pid and the
// way out are named. The age is the process's, which a pid that passed on makes no more than
// the record's (else the record's own). Nothing proved that pid the kernel's: it may have
// passed on to another program, so the program it runs now is named, and the user is told to
// look before ending it.
py::object already_starting_for_good(const loom::Scope& g, const py::object& record) {
    py::object pid = record.attr("browser_pid");
    py::object age = g["round"](launched_age(g, record, pid));
    py::object lifetime = g["round"](py::float_(kStartAfterKernelLaunchSeconds));
    py::object program = program_name(g, pid);
    py::str runs_now =
        program.is_none() ? py::str("") : py::str(" (the program \"{}\")").format(program);
    py::str message =
        py::str(
            "Target browser is already starting: its start began at least {} s ago, longer "
            "than a start lasts ({} s), and process {}, which that start recorded "
            "as its kernel, still runs{}. If no start of this browser is under way and "
            "`ps -o args= -p {}` shows that process is this browser's kernel, "
            "end process {} and start the browser again; if it is another program's, leave it: "
            "the browser starts once it has ended.")
            .format(age, lifetime, pid, runs_now, pid, pid);
    return starting_failure(
        g, message,
        py::dict("retryable"_a = false,
                 "details"_a = py::dict("kernel_pid"_a = pid, "start_age_seconds"_a = age,
                                        "start_lifetime_seconds"_a = lifetime)));
}

// The record of a start that will never finish goes, and what it launched with it, where that
// is still proven to be what it launched.
loom::Coro clear_unfinished_start(loom::Scope g, py::object self, py::object remote,
                                  py::object local, py::object record) {
    g["logger"].attr("info")(
        "Cleaning up the record of a start that never finished",
        "extra"_a = py::dict("browser_id"_a = remote, "runtime_browser_id"_a = local));
    loom::Local kernel_pid = record.attr("browser_pid");
    loom::Local held = held_launched_process(g, kernel_pid, kernel_proof(g, self, local, record));
    if (!py::tuple(held).empty()) {
        co_await end_held_process(g, kernel_pid, held);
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
                          const py::object& local, const py::object& runtime_info) {
    py::object record = runtime_info.attr("get")("record");
    py::object browser_pid = py::none();
    if (!record.is_none()) {
        browser_pid = record.attr("browser_pid");
    }
    py::object gone = browser_pid.is_none()
                          ? py::object(py::none())
                          : why_kernel_gone(g, self, local, record, browser_pid,
                                            runtime_info.attr("get")("kernel_process"));
    if (!gone.is_none()) {
        py::dict extra("browser_id"_a = remote, "runtime_browser_id"_a = local,
                       "stale_pid"_a = browser_pid, "stale_reason"_a = gone);
        g["logger"].attr("info")("Cleaning up stale runtime (PID dead)", "extra"_a = extra);
        // The entry's own handle proves its gateway, whatever the gateway's command line holds.
        kill_while_running(g, runtime_info.attr("get")("gateway_process"), local);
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

py::object already_starting(const loom::Scope& g) {
    return starting_failure(g, py::str("Target browser is already starting"),
                            py::dict("retryable"_a = true, "next_action"_a = "retry"));
}

// The state check: a refusal result, or None when the start may go on. A RUNNING runtime
// whose browser process is gone is cleaned away first. A STARTING entry is a start of this
// service, under way; a STARTING record on disk is one of another host process, refused while
// it may still be under way or its kernel runs unproven, else cleared or left for the check
// made under the start's locks, as `unfinished` says.
loom::Coro refuse_active_runtime(loom::Scope g, py::object self, py::object remote,
                                 py::object local, UnfinishedStart unfinished) {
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
        co_return refuse_running(g, self, remote, local, info);
    }
    if (!state.equal(g["BrowserStatus"].attr("STARTING"))) {
        co_return py::none();
    }
    if (disk_record.is_none()) {
        co_return already_starting(g);
    }
    StartingRecord starting = classify_starting_record(g, self, local, disk_record);
    if (starting == StartingRecord::kUnderWay) {
        co_return already_starting(g);
    }
    if (starting == StartingRecord::kStuck) {
        co_return already_starting_for_good(g, disk_record);
    }
    if (unfinished == UnfinishedStart::kClear) {
        co_await clear_unfinished_start(g, self, remote, local, disk_record);
    }
    co_return py::none();
}

}  // namespace ignite
