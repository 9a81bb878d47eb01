// The start's plan before it talks to the server: IPC names, the proxy choice and the gateway
// payload, the machine code and platform, and the start-configuration request.
#include "machine_code_source.hpp"
#include "proxy/proxy_plan.hpp"
#include "start/start_steps.hpp"

namespace ignite {
namespace {

// The option's value from the caller's keyword options, or None when the key is absent, since
// dict.get is called without a default.
py::object option(const StartState& f, const char* key) {
    return f.kwargs.attr("get")(key);
}

// Only the start of the machine code reaches the trace: the full code identifies the machine.
py::object machine_code_prefix(py::handle code) {
    // Anything other than text, None for instance, passes through unchanged; text keeps at most
    // its first 8 characters, so a 16-character code shows only its first 8.
    if (!loom::is_str(code)) {
        return py::reinterpret_borrow<py::object>(code);
    }
    return py::reinterpret_borrow<py::object>(code)[py::slice(0, 8, 1)];
}

}  // namespace

// Names this start's IPC endpoints. It must run before plan_proxy, which takes gateway_ipc_name,
// and before any runtime record, which stores the nonce and generation set here.
void plan_ipc(StartState& f) {
    const loom::Scope& g = f.g;
    f.trace(py::str("ignite phase=execute_locked_start browser_id={} runtime_browser_id={}")
                .format(f.browser_id, f.runtime_browser_id));
    // Eight random bytes give a 16-character hex nonce. It goes into the listener and gateway
    // names, and the record carries it so delete_own_record removes only a record this start
    // wrote.
    f.nonce = g["secrets"].attr("token_hex")(8);
    // Milliseconds since the epoch, made an int: a time of 1.5 seconds gives 1500.
    f.generation = loom::to_int(g["time"].attr("time")() * py::int_(1000));
    // When the local runtime id differs from the server's, the IPC names follow the local one;
    // when they are equal, the server's id is used.
    f.ipc_identity =
        f.runtime_browser_id.not_equal(f.browser_id) ? f.runtime_browser_id : f.browser_id;
    py::object factory = g["IpcEndpointFactory"];
    f.ipc_type = factory.attr("get_ipc_type")();
    f.listener_name = factory.attr("create_start_config_listener_name")(f.ipc_identity, f.nonce);
    f.from_client_name = factory.attr("create_start_config_from_client_name")(f.ipc_identity);
    // Derived from the listener name, so the endpoint the browser is given and the listener opened
    // later by open_ipc_listener refer to the same place.
    f.browser_ipc_name = factory.attr("resolve_listener_endpoint")(f.listener_name);
    // Unlike the other names, the gateway's is built from the server's id and the nonce, not from
    // ipc_identity.
    f.gateway_ipc_name = factory.attr("create_gateway_endpoint_name")(f.browser_id, f.nonce);
    py::dict extra("browser_id"_a = f.browser_id, "runtime_browser_id"_a = f.runtime_browser_id,
                   "ipc_identity"_a = f.ipc_identity, "ipc_type"_a = f.ipc_type,
                   "listener_name"_a = f.listener_name, "browser_ipc"_a = f.browser_ipc_name,
                   "from_client"_a = f.from_client_name, "gateway_ipc"_a = f.gateway_ipc_name,
                   "ipc_nonce"_a = f.nonce);
    g["logger"].attr("info")("Ignite IPC endpoints resolved", "extra"_a = extra);
}

void plan_proxy(StartState& f) {
    const loom::Scope& g = f.g;
    f.browser_name = option(f, "browser_name");
    f.browser_description = option(f, "browser_description");
    // The raw option goes through _coerce_browser_mode; the other browser options are kept as
    // given, None when absent.
    f.browser_mode = g["_coerce_browser_mode"](option(f, "browser_mode"));
    f.browser_use_type = option(f, "browser_use_type");

    // The proxy decision needs the gateway's IPC name, so plan_ipc has to have run first.
    f.take_proxy_plan(plan_proxy_choice(g, f.self, f.browser_id, f.gateway_ipc_name, f.kwargs));
}

loom::Coro obtain_machine_code_and_platform(Start f) {
    const loom::Scope& g = f->g;
    const char* platform_module = "tide_loom_kernel.infrastructure.runtime.platform_env";
    loom::Local current_os_version = g.import_from(platform_module, "current_os_version");
    loom::Local detect_arch = g.import_from(platform_module, "detect_arch");
    loom::Local detect_os = g.import_from(platform_module, "detect_os");

    loom::Local machine_code_start = f->perf_counter();
    // Awaited before the platform probes; the code is kept on the state for the request built
    // later.
    f->machine_code = co_await obtain_machine_code(f->g, f->self, f->browser_id);
    f->log_step_time("machine_code", machine_code_start, py::dict("has_machine_code"_a = true));

    py::object platform_start = f->perf_counter();
    f->trace(py::str("ignite phase=platform_detect_start browser_id={}").format(f->browser_id));
    // Each probe is traced on its own, so the log shows which of the three was the last to finish.
    f->os_type = detect_os();
    f->trace(py::str("ignite phase=detect_os_done browser_id={} os_type={}")
                 .format(f->browser_id, f->os_type));
    f->os_arch = detect_arch();
    f->trace(py::str("ignite phase=detect_arch_done browser_id={} os_arch={}")
                 .format(f->browser_id, f->os_arch));
    f->os_version = current_os_version();
    f->trace(py::str("ignite phase=current_os_version_done browser_id={} os_version={}")
                 .format(f->browser_id, f->os_version));
    f->log_step_time("platform_detect", platform_start,
                     py::dict("os_type"_a = f->os_type, "os_arch"_a = f->os_arch));
    co_return py::none();
}

void build_start_config_request(StartState& f) {
    const loom::Scope& g = f.g;
    // An explicit None means "not chosen", like a missing option.
    py::object run_type_option = f.kwargs.attr("get")("run_type", 2);
    // A missing key and an explicit None both end as run type 2; any other value goes through
    // to_int.
    if (run_type_option.is_none()) {
        run_type_option = py::int_(2);
    }
    f.run_type = loom::to_int(run_type_option);

    // The profile id sent to the server is the local runtime id, not the server's browser id.
    f.request = make_start_config_request(g, f,
                                          {.service = f.self,
                                           .browser_id = f.browser_id,
                                           .profile_id = f.runtime_browser_id,
                                           .kwargs = f.kwargs,
                                           .browser_use_type = f.browser_use_type});

    f.trace(py::str("ignite phase=build_request browser_id={} runtime_browser_id={} run_type={} "
                    "user_data_path={} ipc_type={} browser_ipc={} from_client={} to_client={} "
                    "gateway_ipc={}")
                .format(f.browser_id, f.runtime_browser_id, f.request.attr("raw").attr("run_type"),
                        f.request.attr("user_data_path"), f.ipc_type, f.browser_ipc_name,
                        f.from_client_name, f.listener_name, f.gateway_ipc_name));
    // Only this logged copy is redacted and shortened; f.request keeps the full machine code.
    // Fields that are None are left out of the dump.
    py::object shown = g["_redact_for_log"](f.request.attr("model_dump")("exclude_none"_a = true));
    // The shortening applies only when the redacted result is a dict holding a machine code.
    if (loom::is_dict(shown) && shown.contains("machine_code")) {
        shown["machine_code"] = machine_code_prefix(shown["machine_code"]);
    }
    f.trace(py::str("ignite phase=start_config_request_payload browser_id={} payload={}")
                .format(f.browser_id, shown));
}

}  // namespace ignite
