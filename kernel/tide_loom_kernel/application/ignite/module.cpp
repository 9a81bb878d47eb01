// Module body of tide_loom_kernel.application.ignite: host imports, constants, then the
// functions and classes in definition order.
#include "ignite.hpp"

namespace ignite {
namespace {

constexpr const char* kDoc =
    "IgniteService - implements the remote browser start flow.\n"
    "\n"
    "Orchestrates the browser start sequence: validate state, acquire lock, fetch\n"
    "remote start-config, launch kernel, wait for IPC start event.\n";

void body(loom::Module& m) {
    m.bind("__doc__", py::str(kDoc));
    bind_imports(m);
    bind_constants(m);

    def_client_runtime_version(m);
    def_ensure_binary_from_daemon_cache(m);
    def_daemon_binary_resource_id(m);
    def_print_debug(m);
    def_schedule_gateway_line_selection(m);
    def_is_missing_remote_browser_error(m);
    def_fail(m);
    def_should_invalidate_machine_code_cache(m);
    def_pick_available_debug_port(m);
    def_pick_available_local_port(m);
    def_normalize_proxy_info(m);
    def_build_proxy_infos(m);
    def_build_start_config_proxy(m);
    def_build_start_config_custom_proxy(m);
    def_coerce_int_or_none(m);
    def_proxy_launch_settings(m);
    def_normalize_explicit_proxy_settings(m);
    def_redact_for_log(m);
    def_coerce_browser_mode(m);
    def_uses_standalone_custom_gateway_config(m);
    def_start_uses_headless(m);
    def_build_start_config_advanced(m);
    def_pid_exists(m);
    def_kill_stale_orphans(m);
    def_ignite_service(m);
}

}  // namespace
}  // namespace ignite

LOOM_MODULE(ignite, "kernel/tide_loom_kernel/application/ignite/module.cpp", ignite::body)
