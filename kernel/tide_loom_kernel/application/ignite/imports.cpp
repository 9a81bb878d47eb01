// What the module binds from the host when it loads; a missing module or name fails the import.
#include <initializer_list>

#include "ignite.hpp"

namespace ignite {
namespace {

// One host module and the names taken from it. Each name is bound in the module under the same
// name.
struct HostImport {
    const char* module;
    std::initializer_list<const char*> names;
};

// A namespace-scope initializer_list keeps its backing array for the whole program, so iterating
// it later at bind time is valid.
const std::initializer_list<HostImport> kHostImports = {
    {"dataclasses", {"dataclass"}},
    {"typing", {"Any"}},
    {"urllib.parse", {"urlparse"}},
    {"tide_loom_kernel.domain.data_models", {"RestartGatewayData", "IgniteData"}},
    {"tide_loom_kernel.domain.enums",
     {"BrowserProfileMode", "BrowserStatus", "Phase", "ProxyType"}},
    {"tide_loom_kernel.domain.error_codes", {"ErrorCode"}},
    {"tide_loom_kernel.domain.models",
     {"AdvancedConfig", "AdvancedCustomConfig", "GatewayInboundInfo", "GatewayLaunchPayload",
      "GatewayProxyInfo", "GatewayWebServerInfo", "ResolutionConfig", "RuntimeRecord",
      "StartConfigCustomProxy", "StartConfigIpc", "StartConfigRaw", "StartConfigRequest",
      "StartConfigResponse"}},
    {"tide_loom_kernel.domain.result", {"ErrorInfo", "OperationResult", "ResultMeta"}},
    {"tide_loom_kernel.infrastructure.api.kernel_api", {"KernelApiClient"}},
    {"tide_loom_kernel.infrastructure.binary.resolver", {"BinaryResolver"}},
    {"tide_loom_kernel.infrastructure.browser.cdp_healthcheck",
     {"CdpHealthResult", "verify_cdp_health"}},
    {"tide_loom_kernel.infrastructure.browser.launcher",
     {"KernelLauncher", "kernel_process_diagnostics"}},
    {"tide_loom_kernel.infrastructure.gateway.launcher", {"GatewayLauncher"}},
    {"tide_loom_kernel.infrastructure.gateway.line_selector", {"select_gateway_lines_after_start"}},
    {"tide_loom_kernel.infrastructure.ipc.browser_ipc_client", {"BrowserIpcClient"}},
    {"tide_loom_kernel.infrastructure.ipc.connection_pool", {"IpcConnectionPool"}},
    {"tide_loom_kernel.infrastructure.ipc.endpoint_factory", {"IpcEndpointFactory"}},
    {"tide_loom_kernel.infrastructure.runtime.browser_lock", {"BrowserLockManager"}},
    {"tide_loom_kernel.infrastructure.runtime.dir_manager", {"DirManager"}},
    {"tide_loom_kernel.infrastructure.runtime.paths", {"RuntimePaths"}},
    {"tide_loom_kernel.infrastructure.runtime.runtime_record_store", {"RuntimeRecordStore"}},
    {"tide_loom_kernel.perf", {"log_perf"}},
};

}  // namespace

// Standard modules are bound first, then the host table in order, with one binding per listed
// name.
void bind_imports(loom::Module& m) {
    m.bind("asyncio", py::module_::import("asyncio"));
    m.bind("logging", py::module_::import("logging"));
    m.bind("secrets", py::module_::import("secrets"));
    // socket is bound as "_socket", the name the port picker looks up.
    m.bind("_socket", py::module_::import("socket"));
    m.bind("sys", py::module_::import("sys"));
    m.bind("time", py::module_::import("time"));
    for (const HostImport& host : kHostImports) {
        for (const char* name : host.names) {
            m.bind(name, m.import_from(host.module, name));
        }
    }
}

// The constants read g["logging"] and g["__name__"] from the module scope, so bind_imports must
// have run first.
void bind_constants(loom::Module& m) {
    const loom::Scope& g = m.scope();
    m.bind("logger", g["logging"].attr("getLogger")(g["__name__"]));
    // A fresh bare object serves as the sentinel. Only an identity test (`is`) matches it, which
    // tells an omitted argument apart from any passed value, None included.
    m.bind("_UNSET", g["object"]());
    // The phrases are lowercase because they are matched against lowercased error messages.
    m.bind("_REMOTE_BROWSER_MISSING_MARKERS",
           py::make_tuple("browser configuration does not exist", "browser not found"));
    m.bind("_REDACTED", py::str("***"));

    // Built as a Python set of str keys, so membership tests on log keys are direct.
    py::set sensitive;
    for (const char* key : {"password", "proxy_password", "web_server_token"}) {
        sensitive.add(py::str(key));
    }
    m.bind("_SENSITIVE_LOG_KEYS", sensitive);

    py::dict os_codes;
    // Codes count up from 1 in list order: windows 1, darwin 2, android 3, ios 4, linux 5.
    int code = 1;
    for (const char* os_type : {"windows", "darwin", "android", "ios", "linux"}) {
        os_codes[py::str(os_type)] = py::int_(code++);
    }
    m.bind("_OS_CODE_MAP", os_codes);
    // A wait time in seconds, stored as a float.
    m.bind("_DAEMON_CACHE_INSTALL_WAIT_SECONDS", py::float_(180.0));
    // Background work the service starts and does not await; the event loop holds tasks only
    // weakly, so they are kept here until they finish.
    m.bind("_background_tasks", py::set());
}

}  // namespace ignite
