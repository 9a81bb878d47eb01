// The prefetch's plan: machine code, IPC names, the proxy choice and its gateway payload, and the
// start-configuration request a start of the browser would send. Nothing here is traced: the
// request carries the machine code and the gateway credentials.
#include "prefetch_state.hpp"
#include "proxy_plan.hpp"

namespace ignite {
namespace {

constexpr const char* kPlatformModule = "tide_loom_kernel.infrastructure.runtime.platform_env";

loom::Coro obtain_machine_code(Prefetch f) {
    const loom::Scope& g = f->g;
    py::object machine_code = f->self.attr("_config").attr("get")("machine_code", "");
    py::object service = f->self.attr("_machine_code_service");
    if (!loom::truthy(machine_code) && !service.is_none()) {
        machine_code = co_await service.attr("get_or_create")();
    }
    if (!loom::truthy(machine_code)) {
        loom::raise(g["RuntimeError"]("Failed to obtain machine code from machine code service"));
    }
    f->machine_code = machine_code;
    co_return py::none();
}

// Every name takes the server's browser id; the nonce makes the listener and the gateway
// endpoint this call's own.
void name_ipc_endpoints(PrefetchState& f) {
    const loom::Scope& g = f.g;
    f.nonce = g["secrets"].attr("token_hex")(8);
    py::object factory = g["IpcEndpointFactory"];
    f.ipc_type = factory.attr("get_ipc_type")();
    f.listener_name = factory.attr("create_start_config_listener_name")(f.browser_id, f.nonce);
    f.from_client_name = factory.attr("create_start_config_from_client_name")(f.browser_id);
    f.gateway_ipc_name = factory.attr("create_gateway_endpoint_name")(f.browser_id, f.nonce);
}

void plan_prefetch_proxy(PrefetchState& f) {
    ProxyPlan plan = plan_proxy_choice(f.g, f.self, f.browser_id, f.gateway_ipc_name, f.kwargs);
    f.proxy_settings = plan.settings;
    f.gateway_launch_payload = plan.gateway_launch_payload;
    f.proxy_gateway_types = plan.proxy_gateway_types;
    f.local_is_direct = plan.local_is_direct;
    f.local_needs_proxy = plan.local_needs_proxy;
    f.custom_proxy_uses_standalone_gateway_config =
        plan.custom_proxy_uses_standalone_gateway_config;
}

// The request's fields are evaluated one by one, in its field order; `browser_use_type` keeps
// the model's default.
void build_request(PrefetchState& f, const py::object& detect_arch,
                   const py::object& current_os_version) {
    const loom::Scope& g = f.g;
    py::object os_arch = detect_arch();
    py::object os_version = current_os_version();
    py::object client_runtime_version = g["_client_runtime_version"]();
    py::str user_data_path(f.self.attr("_paths").attr("browser_profile_dir")(f.browser_id));
    py::object advanced = g["_build_start_config_advanced"](f.os_type, f.kwargs);
    py::object raw = g["StartConfigRaw"]("run_type"_a = f.run_type);
    py::object ipc = g["StartConfigIpc"](
        "browser_window_name"_a = f.browser_id, "from_client_pipe"_a = f.from_client_name,
        "is_pipe"_a = py::bool_(f.ipc_type.equal(py::str("named_pipe"))),
        "rnclient_window_name"_a = f.listener_name, "to_client_pipe"_a = f.listener_name);
    py::object proxy = py::none();
    if (f.local_needs_proxy) {
        proxy = g["_build_start_config_proxy"](f.gateway_launch_payload.attr("inbound_info"));
    }
    py::object offer = py::none();
    if (!f.custom_proxy_uses_standalone_gateway_config && f.local_needs_proxy) {
        offer = f.gateway_launch_payload;
    }
    py::object settings = f.proxy_settings;
    py::object proxy_type = settings.attr("proxy_type");
    py::object proxy_region = settings.attr("proxy_region");
    py::object static_proxy_id = settings.attr("static_proxy_id");
    py::object custom_proxy = settings.attr("custom_proxy");
    f.request = g["StartConfigRequest"](
        "browser_id"_a = f.browser_id, "machine_code"_a = f.machine_code, "os_type"_a = f.os_type,
        "os_arch"_a = os_arch, "os_version"_a = os_version,
        "client_runtime_version"_a = client_runtime_version, "user_data_path"_a = user_data_path,
        "advanced"_a = advanced, "raw"_a = raw, "ipc"_a = ipc, "proxy"_a = proxy,
        "gateway_runtime_offer"_a = offer, "proxy_type"_a = proxy_type,
        "proxy_region"_a = proxy_region, "static_proxy_id"_a = static_proxy_id,
        "custom_proxy"_a = custom_proxy);
}

}  // namespace

loom::Coro plan_prefetch(Prefetch f) {
    const loom::Scope& g = f->g;
    py::object current_os_version = g.import_from(kPlatformModule, "current_os_version");
    py::object detect_arch = g.import_from(kPlatformModule, "detect_arch");
    py::object detect_os = g.import_from(kPlatformModule, "detect_os");
    co_await obtain_machine_code(f);

    name_ipc_endpoints(*f);
    plan_prefetch_proxy(*f);
    f->os_type = detect_os();
    f->run_type = loom::to_int(f->kwargs.attr("get")("run_type", 2));
    build_request(*f, detect_arch, current_os_version);
    co_return py::none();
}

}  // namespace ignite
