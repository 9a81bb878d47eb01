// The kernel's browser start service: the definitions each source file adds to the module
// body, in the order the body runs them.
#pragma once

#include "loom/loom.hpp"

namespace ignite {
namespace py = pybind11;

// Host imports and module constants (imports.cpp).
void bind_imports(loom::Module& m);
void bind_constants(loom::Module& m);

// Client identity and the start configuration's advanced block (advanced.cpp).
void def_client_runtime_version(loom::Module& m);
void def_coerce_browser_mode(loom::Module& m);
void def_start_uses_headless(loom::Module& m);
void def_build_start_config_advanced(loom::Module& m);

// Installs through the command daemon's download cache (daemon_cache.cpp).
void def_ensure_binary_from_daemon_cache(loom::Module& m);
void def_daemon_binary_resource_id(loom::Module& m);

// Failure results and the start trace (trace.cpp).
void def_print_debug(loom::Module& m);
void def_fail(loom::Module& m);
void def_redact_for_log(loom::Module& m);

// Processes, proxy sessions and the CDP check (process_support.cpp).
void def_schedule_gateway_line_selection(loom::Module& m);
void def_pid_exists(loom::Module& m);
void def_kill_stale_orphans(loom::Module& m);
void def_close_session_best_effort(loom::ClassBody& c);
void def_verify_cdp_if_needed(loom::ClassBody& c);

// The machine-code cache and a browser the server no longer knows (machine_code.cpp).
void def_is_missing_remote_browser_error(loom::Module& m);
void def_should_invalidate_machine_code_cache(loom::Module& m);
void def_cleanup_local_artifacts_for_missing_remote_browser(loom::ClassBody& c);
void def_invalidate_machine_code_cache(loom::ClassBody& c);

// Local ports and the gateway launch payload (gateway_payload.cpp).
void def_pick_available_debug_port(loom::Module& m);
void def_pick_available_local_port(loom::Module& m);
void def_normalize_proxy_info(loom::Module& m);
void def_build_proxy_infos(loom::Module& m);
void def_uses_standalone_custom_gateway_config(loom::Module& m);
void def_build_gateway_launch_payload(loom::ClassBody& c);

// The proxy choice of one start and its start-configuration blocks (proxy_settings.cpp).
void def_build_start_config_proxy(loom::Module& m);
void def_build_start_config_custom_proxy(loom::Module& m);
void def_coerce_int_or_none(loom::Module& m);
void def_proxy_launch_settings(loom::Module& m);
void def_normalize_explicit_proxy_settings(loom::Module& m);

// The start service class (service.cpp) and its entry (execute.cpp).
void def_ignite_service(loom::Module& m);
void def_init(loom::ClassBody& c);
void def_execute(loom::ClassBody& c);
void def_execute_locked(loom::ClassBody& c);

}  // namespace ignite
