// Module body of tide_loom_kernel.application.ignite: host imports, constants, then the
// functions and classes in definition order.
#include "ignite.hpp"

namespace ignite {
namespace {

// Set as the module's __doc__ in body.
constexpr const char* kDoc =
    "IgniteService - implements the remote browser start flow.\n"
    "\n"
    "Orchestrates the browser start sequence: validate state, acquire lock, fetch\n"
    "remote start-config, launch kernel, wait for IPC start event.\n";

void bind_imports(const loom::Module& m) {
    // Whole modules are bound by their own names, and socket as "_socket"; entries with names bind
    // each listed name from that module.
    m.imports({
        {.module = "asyncio"},
        {.module = "logging"},
        {.module = "secrets"},
        {.module = "socket", .as = "_socket"},
        {.module = "sys"},
        {.module = "time"},
        {.module = "dataclasses", .names = {"dataclass"}},
        {.module = "typing", .names = {"Any"}},
        {.module = "urllib.parse", .names = {"urlparse"}},
        {.module = "tide_loom_kernel.domain.data_models",
         .names = {"RestartGatewayData", "IgniteData"}},
        {.module = "tide_loom_kernel.domain.enums",
         .names = {"BrowserProfileMode", "BrowserStatus", "Phase", "ProxyType"}},
        {.module = "tide_loom_kernel.domain.error_codes", .names = {"ErrorCode"}},
        {.module = "tide_loom_kernel.domain.models",
         .names = {"AdvancedConfig", "AdvancedCustomConfig", "GatewayInboundInfo",
                   "GatewayLaunchPayload", "GatewayProxyInfo", "GatewayWebServerInfo",
                   "ResolutionConfig", "RuntimeRecord", "StartConfigCustomProxy", "StartConfigIpc",
                   "StartConfigRaw", "StartConfigRequest", "StartConfigResponse"}},
        {.module = "tide_loom_kernel.domain.result",
         .names = {"ErrorInfo", "OperationResult", "ResultMeta"}},
        {.module = "tide_loom_kernel.infrastructure.api.kernel_api", .names = {"KernelApiClient"}},
        {.module = "tide_loom_kernel.infrastructure.binary.resolver", .names = {"BinaryResolver"}},
        {.module = "tide_loom_kernel.infrastructure.browser.cdp_healthcheck",
         .names = {"CdpHealthResult", "verify_cdp_health"}},
        {.module = "tide_loom_kernel.infrastructure.browser.launcher",
         .names = {"KernelLauncher", "kernel_process_diagnostics"}},
        {.module = "tide_loom_kernel.infrastructure.gateway.launcher",
         .names = {"GatewayLauncher"}},
        {.module = "tide_loom_kernel.infrastructure.gateway.line_selector",
         .names = {"select_gateway_lines_after_start"}},
        {.module = "tide_loom_kernel.infrastructure.ipc.browser_ipc_client",
         .names = {"BrowserIpcClient"}},
        {.module = "tide_loom_kernel.infrastructure.ipc.connection_pool",
         .names = {"IpcConnectionPool"}},
        {.module = "tide_loom_kernel.infrastructure.ipc.endpoint_factory",
         .names = {"IpcEndpointFactory"}},
        {.module = "tide_loom_kernel.infrastructure.runtime.browser_lock",
         .names = {"BrowserLockManager"}},
        {.module = "tide_loom_kernel.infrastructure.runtime.dir_manager", .names = {"DirManager"}},
        {.module = "tide_loom_kernel.infrastructure.runtime.paths", .names = {"RuntimePaths"}},
        {.module = "tide_loom_kernel.infrastructure.runtime.runtime_record_store",
         .names = {"RuntimeRecordStore"}},
        {.module = "tide_loom_kernel.perf", .names = {"log_perf"}},
    });
}

// The constants read the builtin object and need logging bound, so this runs after bind_imports.
void bind_constants(const loom::Module& m) {
    const loom::Scope& g = m.scope();
    m.bind_logger();
    m.bind("_UNSET", g["object"]());
    m.bind("_REMOTE_BROWSER_MISSING_MARKERS",
           py::make_tuple("browser configuration does not exist", "browser not found"));
    m.bind("_REDACTED", py::str("***"));
    // These are the log keys treated as sensitive, kept as a Python set for membership checks.
    m.bind("_SENSITIVE_LOG_KEYS",
           py::set(py::make_tuple("password", "proxy_password", "web_server_token")));
    // The same numbering as a literal dict: windows 1, darwin 2, android 3, ios 4, linux 5.
    m.bind("_OS_CODE_MAP",
           py::dict("windows"_a = 1, "darwin"_a = 2, "android"_a = 3, "ios"_a = 4, "linux"_a = 5));
    m.bind("_DAEMON_CACHE_INSTALL_WAIT_SECONDS", py::float_(180.0));
    m.bind_background_tasks();
}

void body(loom::Module& m) {
    // The order matters: imports and constants must exist in the module scope before any
    // definition that reads them, such as _build_gateway_launch_payload's _UNSET default.
    m.bind("__doc__", py::str(kDoc));
    bind_imports(m);
    bind_constants(m);
    // The list fixes the order in which the registered functions are placed in the module.
    m.define({"_client_runtime_version",
              "ensure_binary_from_daemon_cache",
              "_daemon_binary_resource_id",
              "_print_debug",
              "_schedule_gateway_line_selection",
              "_is_missing_remote_browser_error",
              "_fail",
              "_should_invalidate_machine_code_cache",
              "_pick_available_debug_port",
              "_pick_available_local_port",
              "_normalize_proxy_info",
              "_build_proxy_infos",
              "_build_start_config_proxy",
              "_build_start_config_custom_proxy",
              "_coerce_int_or_none",
              "_ProxyLaunchSettings",
              "_normalize_explicit_proxy_settings",
              "_redact_for_log",
              "_coerce_browser_mode",
              "_uses_standalone_custom_gateway_config",
              "_start_uses_headless",
              "_build_start_config_advanced",
              "_pid_exists",
              "_kill_stale_orphans"});
    // The class is created under kService and gets these registered methods in the listed order.
    m.define_class({.name = kService},
                   {"__init__", "_cleanup_local_artifacts_for_missing_remote_browser",
                    "_close_session_best_effort", "_build_gateway_launch_payload",
                    "_verify_cdp_if_needed", "_invalidate_machine_code_cache", "execute",
                    "_execute_locked", "ensure_binaries", "restart_gateway"});
}

}  // namespace
}  // namespace ignite

// Registers the module named ignite, with body as the function that fills it.
LOOM_MODULE(ignite, "kernel/tide_loom_kernel/application/ignite/module.cpp", ignite::body)
