// The prefetch's plan: machine code, IPC names, the proxy choice and its gateway payload, and the
// start-configuration request a start of the browser would send. Nothing here is traced: the
// request carries the machine code and the gateway credentials.
#include "machine_code_source.hpp"
#include "prefetch_state.hpp"
#include "proxy_plan.hpp"
#include "start_config_request.hpp"

namespace ignite {
namespace {

constexpr const char* kPlatformModule = "tide_loom_kernel.infrastructure.runtime.platform_env";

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
    f.request = make_start_config_request(g, {.service = f.self,
                                              .browser_id = f.browser_id,
                                              .profile_id = f.browser_id,
                                              .machine_code = f.machine_code,
                                              .os_type = f.os_type,
                                              .os_arch = os_arch,
                                              .os_version = os_version,
                                              .run_type = f.run_type,
                                              .kwargs = f.kwargs,
                                              .ipc_type = f.ipc_type,
                                              .from_client_name = f.from_client_name,
                                              .listener_name = f.listener_name,
                                              .proxy_settings = f.proxy_settings,
                                              .gateway_launch_payload = f.gateway_launch_payload,
                                              .local_needs_proxy = f.local_needs_proxy,
                                              .custom_proxy_uses_standalone_gateway_config =
                                                  f.custom_proxy_uses_standalone_gateway_config});
}

}  // namespace

loom::Coro plan_prefetch(Prefetch f) {
    const loom::Scope& g = f->g;
    loom::Local current_os_version = g.import_from(kPlatformModule, "current_os_version");
    loom::Local detect_arch = g.import_from(kPlatformModule, "detect_arch");
    loom::Local detect_os = g.import_from(kPlatformModule, "detect_os");
    f->machine_code = co_await obtain_machine_code(f->g, f->self);

    name_ipc_endpoints(*f);
    plan_prefetch_proxy(*f);
    f->os_type = detect_os();
    f->run_type = loom::to_int(f->kwargs.attr("get")("run_type", 2));
    build_request(*f, detect_arch, current_os_version);
    co_return py::none();
}

}  // namespace ignite
