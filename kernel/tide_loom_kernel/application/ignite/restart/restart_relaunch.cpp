// The relaunch: the new gateway's binary is found before the old gateway is touched; then the old
// gateway ends and stops being named, and the new one starts with the fresh payload. The entry
// and the record name the new gateway as soon as it runs, so a host that dies during the settle
// time leaves no gateway that nothing names; a restart that does not succeed ends the new one
// and names again only what still runs.
#include "outside_text.hpp"
#include "processes/held_processes.hpp"
#include "processes/launched_processes.hpp"
#include "restart/restart_state.hpp"
#include "start_config/start_config_answer.hpp"

namespace ignite {
namespace {

// Whether `pid`, the record's gateway pid, is still the gateway the start launched.
bool is_recorded_gateway(const loom::Scope& g, const py::object& record, py::handle pid) {
    return is_launched_process(g, pid, gateway_proof(g, record));
}

// Whether the old gateway has ended, or is ended now. Where the entry holds its process handle,
// that tells: a kill that did not finish (cancelled during its wait, or raising) leaves it
// running, and the handle kills it here. Without a handle its pid tells, while it is proven to
// be the gateway the start launched; one that cannot be proven is taken as gone.
bool old_gateway_ended(const loom::Scope& g, const py::object& old_process,
                       const py::object& record) {
    if (old_process.is_none()) {
        py::object old_pid = record.attr("gateway_pid");
        return !loom::truthy(old_pid) || !loom::truthy(g["_pid_exists"](old_pid)) ||
               !is_recorded_gateway(g, record, old_pid);
    }
    if (!old_process.attr("returncode").is_none()) {
        return true;
    }
    loom::Outcome killed = loom::try_call([&] { old_process.attr("kill")(); });
    if (killed.failed() && !killed.failed_with(PyExc_OSError)) {
        killed.log(g["logger"].attr("warning"),
                   "restart_gateway: the old gateway could not be ended; its record keeps it");
        return false;
    }
    return true;
}

// The record and the entry stop naming the old gateway, while they still describe this browser
// (a stop may have removed both, and its record must not be written back).
void stop_naming_old_gateway(const loom::Scope& g, const py::object& self,
                             const py::object& browser_id, const py::object& record) {
    py::object runtime_info = self.attr("_runtimes").attr("get")(browser_id);
    if (runtime_info.is_none() || !runtime_info.attr("get")("record").is(record)) {
        return;
    }
    record.attr("gateway_pid") = py::none();
    set_record_extra(g, record, "gateway_started", py::none());
    runtime_info["gateway_process"] = py::none();
    self.attr("_runtime_store").attr("write")(record);
}

// (service, runtime id, record, old process): once the old gateway is gone nothing names it. A
// gateway that may still run stays named, so a later stop can end it.
bool forget_old_gateway(const loom::Scope& g, const py::object& ended) {
    auto [self, browser_id, record, old_process] = loom::unpack<4>(ended);
    if (old_gateway_ended(g, old_process, record)) {
        stop_naming_old_gateway(g, self, browser_id, record);
    }
    return false;
}

const loom::CleanupStack::Undo kForgetOldGateway{.at_once = forget_old_gateway};

// (service, runtime id, record, old pid, its start time, old process): the record and the entry
// name what they named before the new gateway, while they still describe this browser.
bool restore_old_gateway(const loom::Scope& g, const py::object& replaced) {
    auto [self, browser_id, record, old_pid, old_started, old_process] = loom::unpack<6>(replaced);
    py::object runtime_info = self.attr("_runtimes").attr("get")(browser_id);
    if (runtime_info.is_none() || !runtime_info.attr("get")("record").is(record)) {
        return false;
    }
    record.attr("gateway_pid") = old_pid;
    set_record_extra(g, record, "gateway_started", old_started);
    runtime_info["gateway_process"] = old_process;
    self.attr("_runtime_store").attr("write")(record);
    return false;
}

const loom::CleanupStack::Undo kRestoreOldGateway{.at_once = restore_old_gateway};

// Without a binary for the version the old gateway is left running.
py::object find_gateway_binary(RestartState& f) {
    py::object version = f.sc_response.attr("gateway_version");
    if (!loom::truthy(version)) {
        version = f.record.attr("gateway_version");
    }
    f.gateway_version = version;
    // A version names a directory: one that cannot is refused as a start refuses it.
    py::object unusable = unusable_version_message(py::none(), version, py::none());
    if (!unusable.is_none()) {
        return f.failure("START_CONFIG_REQUEST_FAILED", "FETCH_START_CONFIG", unusable);
    }
    f.gateway_path = py::none();
    if (loom::truthy(version)) {
        f.gateway_path = f.self.attr("_binary_resolver").attr("resolve_gateway")(version);
    }
    if (loom::truthy(f.gateway_path)) {
        return py::none();
    }
    return f.failure(
        "GATEWAY_BINARY_NOT_AVAILABLE", "CHECK_GATEWAY",
        py::str("Gateway binary not found for version {}").format(cut_long_text(version)));
}

// The old gateway ends through its process handle, and only while the handle shows it running:
// once it has exited, its pid may be another process's. Without a handle (a host whose entry
// keeps none) its pid is ended only while it is proven to be the gateway the start launched,
// through the pid descriptor its proof holds.
// Then, before the new gateway is launched, the record stops naming the old one, so a host that
// dies in between leaves no pid that a later clean-up could take for it.
loom::Coro end_old_gateway(Restart f) {
    const loom::Scope& g = f->g;
    loom::Local old_process = f->runtime_info.attr("get")("gateway_process");
    loom::Local ending = py::make_tuple(f->self, f->browser_id, f->record, old_process);
    f->undo.push(ending, kForgetOldGateway);
    loom::Local old_pid = f->record.attr("gateway_pid");
    if (loom::truthy(old_pid)) {
        f->trace(py::str("restart_gateway phase=kill_old browser_id={} pid={}")
                     .format(f->browser_id, old_pid));
    }
    bool gone = true;
    if (!old_process.is_none()) {
        if (old_process.attr("returncode").is_none()) {
            loom::Outcome killed = loom::try_call([&] { old_process.attr("kill")(); });
            // Gone already, or not ours to signal: either way it no longer serves this browser.
            killed.reraise_unless(PyExc_OSError);
            if (!killed.failed()) {
                loom::Local launched = py::make_tuple(old_process, f->browser_id);
                co_await wait_for_exit(g, launched);
                gone = !old_process.attr("returncode").is_none();
            }
        }
    } else if (loom::truthy(old_pid)) {
        loom::Local held = held_launched_process(g, old_pid, gateway_proof(g, f->record));
        if (!py::tuple(held).empty()) {
            co_await end_held_process(g, old_pid, held);
            gone = !is_recorded_gateway(g, f->record, old_pid);
        }
    }
    if (gone) {
        stop_naming_old_gateway(g, f->self, f->browser_id, f->record);
    }
    co_return py::none();
}

// The new gateway in the entry and the record, written at once; undone when the restart does
// not succeed. A browser stopped while the gateway was launched is not written back.
py::object record_new_gateway(RestartState& f) {
    py::object refused = f.refuse_unless_still_running();
    if (!refused.is_none()) {
        return refused;
    }
    py::object replaced =
        py::make_tuple(f.self, f.browser_id, f.record, f.record.attr("gateway_pid"),
                       f.g.attr_or(f.record, "gateway_started", py::none()),
                       f.runtime_info.attr("get")("gateway_process"));
    f.record.attr("gateway_pid") = f.new_pid;
    set_record_extra(f.g, f.record, "gateway_started", launch_start_time(f.g, f.new_pid));
    f.runtime_info["gateway_process"] = f.new_process;
    f.undo.push(replaced, kRestoreOldGateway);
    f.self.attr("_runtime_store").attr("write")(f.record);
    return py::none();
}

// The new gateway: the failure result when it did not stay up, else None.
loom::Coro launch_new_gateway(Restart f) {
    const loom::Scope& g = f->g;
    f->trace(py::str("restart_gateway phase=launch browser_id={} version={}")
                 .format(f->browser_id, cut_long_text(f->gateway_version)));
    loom::Local log_dir = py::object(f->self.attr("_paths").attr("root")) / py::str("logs");
    loom::Local launching =
        f->self.attr("_gateway_launcher")
            .attr("launch")(f->gateway_path, f->sc_response.attr("encrypted_gateway_payload"),
                            "log_dir"_a = log_dir, "log_name"_a = py::str(f->browser_id));
    loom::Local process = co_await launching;
    f->new_process = process;
    f->undo.push(py::make_tuple(process, f->browser_id), kEndProcess);
    f->new_pid = process.attr("pid");
    loom::Local refused = record_new_gateway(*f);
    if (!refused.is_none()) {
        co_return refused;
    }

    co_await loom::call_method(g["asyncio"], "sleep", kGatewaySettleSeconds);
    if (!process.attr("returncode").is_none()) {
        co_return f->failure(
            "GATEWAY_LAUNCH_FAILED", "LAUNCH_GATEWAY",
            py::str("Gateway crashed immediately (exit={})").format(process.attr("returncode")));
    }
    co_return py::none();
}

void trace_done(const RestartState& f) {
    py::object session_id = f.sc_response.attr("session_id");
    f.trace(py::str("restart_gateway phase=done browser_id={} new_pid={} new_session_id={}")
                .format(f.browser_id, f.new_pid, session_id));
}

py::object succeeded(const RestartState& f) {
    const loom::Scope& g = f.g;
    py::object data = g["RestartGatewayData"]("gateway_pid"_a = f.new_pid,
                                              "session_id"_a = f.sc_response.attr("session_id"));
    return g["OperationResult"]("success"_a = true, "data"_a = data, "meta"_a = f.result_meta());
}

}  // namespace

loom::Coro relaunch_gateway(Restart f) {
    loom::Local refused = find_gateway_binary(*f);
    if (!refused.is_none()) {
        co_return refused;
    }
    // A stop may have ended the browser while the server was asked.
    refused = f->refuse_unless_still_running();
    if (!refused.is_none()) {
        co_return refused;
    }
    co_await end_old_gateway(f);
    refused = co_await launch_new_gateway(f);
    if (!refused.is_none()) {
        co_return refused;
    }
    refused = f->refuse_unless_still_running();
    if (!refused.is_none()) {
        co_return refused;
    }
    trace_done(*f);
    co_return succeeded(*f);
}

}  // namespace ignite
