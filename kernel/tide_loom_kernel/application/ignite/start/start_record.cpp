// The start's runtime record: written as STARTING as soon as the start has launched a process,
// so that a host which dies before the start ends leaves a record naming what it launched (the
// next start, or whoever ends the runtime, finds it there), and as RUNNING at the end.
#include "processes/process_proof.hpp"
#include "start/start_steps.hpp"

namespace ignite {
namespace {

// (service, runtime id, nonce): the STARTING record of a start that did not get as far as
// RUNNING.
bool forget_starting_record(const loom::Scope& g, const py::object& written) {
    auto [self, runtime_browser_id, nonce] = loom::unpack<3>(written);
    delete_own_record(g, self, runtime_browser_id, nonce);
    return false;
}

const loom::CleanupStack::Undo kForgetStartingRecord{.at_once = forget_starting_record};

}  // namespace

py::object runtime_record(const StartState& f, py::handle state) {
    py::object payload = py::none();
    py::object gateway_ipc = py::none();
    if (f.needs_gateway) {
        gateway_ipc = f.gateway_ipc_name;
        payload = f.gateway_launch_payload.attr("model_dump")();
    }
    const py::object& settings = f.proxy_settings;
    py::object record = f.g["RuntimeRecord"](
        "browser_id"_a = f.runtime_browser_id, "runtime_nonce"_a = f.nonce,
        "launch_generation"_a = f.generation, "browser_name"_a = f.browser_name,
        "browser_description"_a = f.browser_description, "browser_mode"_a = f.browser_mode,
        "browser_pid"_a = f.browser_pid, "gateway_pid"_a = f.gateway_pid,
        "gateway_ipc_endpoint"_a = gateway_ipc, "gateway_launch_payload"_a = payload,
        "proxy_type"_a = settings.attr("proxy_type"),
        "proxy_region"_a = settings.attr("proxy_region"),
        "static_proxy_id"_a = settings.attr("static_proxy_id"),
        "browser_ipc_endpoint"_a = f.browser_ipc_name, "cdp_port"_a = f.cdp_port,
        "kernel_version"_a = f.kernel_version, "relay_version"_a = f.relay_version,
        "relay_download_url"_a = f.sc_response.attr("relay_download_url"), "state"_a = state);
    // When the processes were started, and in which boot: a later reader tells them from others
    // that reused their pids.
    set_record_extra(f.g, record, "browser_started", f.browser_started);
    set_record_extra(f.g, record, "gateway_started", f.gateway_started);
    set_record_extra(f.g, record, "boot_id", current_boot_id(f.g));
    return record;
}

void record_launch(StartState& f) {
    if (!f.starting_recorded) {
        f.undo.push(py::make_tuple(f.self, f.runtime_browser_id, f.nonce), kForgetStartingRecord);
        f.starting_recorded = true;
    }
    py::object starting = f.g["BrowserStatus"].attr("STARTING");
    f.self.attr("_runtime_store").attr("write")(runtime_record(f, starting));
}

}  // namespace ignite
