// The prefetch's plan: machine code, IPC names, the proxy choice and its gateway payload, and the
// start-configuration request a start of the browser would send. Nothing here is traced: the
// request carries the machine code and the gateway credentials.
#include "machine_code_source.hpp"
#include "prefetch/prefetch_state.hpp"
#include "proxy/proxy_plan.hpp"
#include "start_config/start_config_request.hpp"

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

}  // namespace

loom::Coro plan_prefetch(Prefetch f) {
    const loom::Scope& g = f->g;
    loom::Local current_os_version = g.import_from(kPlatformModule, "current_os_version");
    loom::Local detect_arch = g.import_from(kPlatformModule, "detect_arch");
    loom::Local detect_os = g.import_from(kPlatformModule, "detect_os");
    f->machine_code = co_await obtain_machine_code(f->g, f->self, py::none());

    name_ipc_endpoints(*f);
    f->take_proxy_plan(
        plan_proxy_choice(f->g, f->self, f->browser_id, f->gateway_ipc_name, f->kwargs));
    f->os_type = detect_os();
    f->run_type = loom::to_int(f->kwargs.attr("get")("run_type", 2));
    f->os_arch = detect_arch();
    f->os_version = current_os_version();
    f->request = make_start_config_request(g, *f,
                                           {.service = f->self,
                                            .browser_id = f->browser_id,
                                            .profile_id = f->browser_id,
                                            .kwargs = f->kwargs});
    co_return py::none();
}

}  // namespace ignite
