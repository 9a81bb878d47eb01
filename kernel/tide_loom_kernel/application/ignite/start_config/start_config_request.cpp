// The start-configuration request of a start or a prefetch.
#include "start_config/start_config_request.hpp"

namespace ignite {

// make_start_config_request reads these copies: the settings, the payload and both flags. This
// must run before the request is made.
void StartConfigPlan::take_proxy_plan(const ProxyPlan& plan) {
    proxy_settings = plan.settings;
    gateway_launch_payload = plan.gateway_launch_payload;
    proxy_gateway_types = plan.proxy_gateway_types;
    local_is_direct = plan.local_is_direct;
    local_needs_proxy = plan.local_needs_proxy;
    custom_proxy_uses_standalone_gateway_config = plan.custom_proxy_uses_standalone_gateway_config;
}

py::object make_start_config_request(const loom::Scope& g, const StartConfigPlan& plan,
                                     const RequestCaller& caller) {
    py::object client_runtime_version = g["_client_runtime_version"]();
    // The profile directory comes from profile_id, not browser_id, and is converted to text.
    py::str user_data_path(
        caller.service.attr("_paths").attr("browser_profile_dir")(caller.profile_id));
    py::object advanced = g["_build_start_config_advanced"](plan.os_type, caller.kwargs);
    py::object raw = g["StartConfigRaw"]("run_type"_a = plan.run_type);
    // is_pipe is true only when ipc_type equals "named_pipe". rnclient_window_name and
    // to_client_pipe both get listener_name.
    py::object ipc = g["StartConfigIpc"](
        "browser_window_name"_a = caller.browser_id, "from_client_pipe"_a = plan.from_client_name,
        "is_pipe"_a = py::bool_(plan.ipc_type.equal(py::str("named_pipe"))),
        "rnclient_window_name"_a = plan.listener_name, "to_client_pipe"_a = plan.listener_name);
    py::object proxy = py::none();
    // The proxy section is built only when the local side needs a proxy, from the payload's
    // inbound_info.
    if (plan.local_needs_proxy) {
        proxy = g["_build_start_config_proxy"](plan.gateway_launch_payload.attr("inbound_info"));
    }
    py::object offer = py::none();
    // Needing a proxy while the custom proxy uses the standalone gateway configuration sends a
    // proxy section but no gateway offer.
    if (!plan.custom_proxy_uses_standalone_gateway_config && plan.local_needs_proxy) {
        offer = plan.gateway_launch_payload;
    }
    const py::object& settings = plan.proxy_settings;
    py::dict fields(
        "browser_id"_a = caller.browser_id, "machine_code"_a = plan.machine_code,
        "os_type"_a = plan.os_type, "os_arch"_a = plan.os_arch, "os_version"_a = plan.os_version,
        "client_runtime_version"_a = client_runtime_version, "user_data_path"_a = user_data_path,
        "advanced"_a = advanced, "raw"_a = raw, "ipc"_a = ipc, "proxy"_a = proxy,
        "gateway_runtime_offer"_a = offer, "proxy_type"_a = settings.attr("proxy_type"),
        "proxy_region"_a = settings.attr("proxy_region"),
        "static_proxy_id"_a = settings.attr("static_proxy_id"));
    // The test is on the handle's pointer. A handle that points at Python None still counts as
    // given and is sent.
    if (caller.browser_use_type) {
        fields["browser_use_type"] = caller.browser_use_type;
    }
    // custom_proxy is set after the optional browser_use_type, keeping the request's field order.
    fields["custom_proxy"] = settings.attr("custom_proxy");
    return g["StartConfigRequest"](**fields);
}

}  // namespace ignite
