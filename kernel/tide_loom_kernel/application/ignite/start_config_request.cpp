// The start-configuration request of a start or a prefetch.
#include "start_config_request.hpp"

namespace ignite {

// The plan holds only borrowed handles. Every object it names must stay alive until this call
// returns.
py::object make_start_config_request(const loom::Scope& g, const RequestPlan& plan) {
    py::object client_runtime_version = g["_client_runtime_version"]();
    py::str user_data_path(
        plan.service.attr("_paths").attr("browser_profile_dir")(plan.profile_id));
    py::object advanced = g["_build_start_config_advanced"](plan.os_type, plan.kwargs);
    py::object raw = g["StartConfigRaw"]("run_type"_a = plan.run_type);
    py::object ipc = g["StartConfigIpc"](
        "browser_window_name"_a = plan.browser_id, "from_client_pipe"_a = plan.from_client_name,
        "is_pipe"_a = py::bool_(
            py::reinterpret_borrow<py::object>(plan.ipc_type).equal(py::str("named_pipe"))),
        "rnclient_window_name"_a = plan.listener_name, "to_client_pipe"_a = plan.listener_name);
    py::object proxy = py::none();
    if (plan.local_needs_proxy) {
        proxy = g["_build_start_config_proxy"](plan.gateway_launch_payload.attr("inbound_info"));
    }
    py::object offer = py::none();
    if (!plan.custom_proxy_uses_standalone_gateway_config && plan.local_needs_proxy) {
        // Borrowing gives `offer` its own reference to the payload, so it outlives nothing the
        // plan owns.
        offer = py::reinterpret_borrow<py::object>(plan.gateway_launch_payload);
    }
    // settings stays a borrowed handle; each attr read below goes through it.
    py::handle settings = plan.proxy_settings;
    py::dict fields(
        "browser_id"_a = plan.browser_id, "machine_code"_a = plan.machine_code,
        "os_type"_a = plan.os_type, "os_arch"_a = plan.os_arch, "os_version"_a = plan.os_version,
        "client_runtime_version"_a = client_runtime_version, "user_data_path"_a = user_data_path,
        "advanced"_a = advanced, "raw"_a = raw, "ipc"_a = ipc, "proxy"_a = proxy,
        "gateway_runtime_offer"_a = offer, "proxy_type"_a = settings.attr("proxy_type"),
        "proxy_region"_a = settings.attr("proxy_region"),
        "static_proxy_id"_a = settings.attr("static_proxy_id"));
    // This is true only for a non-null handle, so a handle to Python None is still sent as the
    // field's value.
    if (plan.browser_use_type) {
        fields["browser_use_type"] = plan.browser_use_type;
    }
    fields["custom_proxy"] = settings.attr("custom_proxy");
    return g["StartConfigRequest"](**fields);
}

}  // namespace ignite
