// Module body of tide_loom_cli.command_daemon.portal: host imports, the logger, the open
// concurrency globals and lock tables, then the functions in definition order.
#include "../request_env.hpp"
#include "portal.hpp"

namespace portal {
namespace {

void bind_imports(const loom::Module& m) {
    m.imports({
        {.module = "asyncio"},
        {.module = "logging"},
        {.module = "time"},
        {.module = "typing", .names = {"Any"}},
        {.module = "tide_loom_cli", .names = {"command_runner"}},
        {.module = "tide_loom_cli.command_daemon.downloads",
         .names = {"trigger_package_prefetch_once"}},
        {.module = "tide_loom_cli.command_daemon.session", .names = {"state_store"}},
        {.module = "tide_loom_cli.command_daemon.session.queries",
         .names = {"_runtime_server_stopped"}},
        {.module = "tide_loom_cli.command_daemon.session.reconcile",
         .names = {"reconcile_failed_open"}},
        {.module = "tide_loom_cli.command_daemon.session.registry", .names = {"SessionRegistry"}},
        {.module = "tide_loom_cli.command_runner", .names = {"_normalize_ipc_response"}},
        {.module = "tide_loom_cli.commands.fleet",
         .names = {"_get_registry", "_quote_command_arg", "_require_api_key",
                   "_resolve_chrome_direct_profile_directory", "_sync_stealth_proxy_to_server"}},
        {.module = "tide_loom_cli.conf",
         .names = {"OPEN_GLOBAL_LOCK_TIMEOUT", "browser_profile_dir"}},
        {.module = "tide_loom_cli.conf.env", .names = {"TIDELOOM_SESSION_IDLE_TIMEOUT"}},
        {.module = "tide_loom_cli.enums", .names = {"BrowserType", "OutputFormat"}},
        {.module = "tide_loom_cli.error_codes", .names = {"CLIErrorCode", "cli_error_name"}},
        {.module = "tide_loom_cli.errors",
         .names = {"TideLoomCLIError", "BrowserLifecycleLockTimeoutError",
                   "CLIMissingSessionOptionError", "CommandMissingBrowserIDError"}},
        {.module = "tide_loom_cli.logging_utils", .names = {"log_perf"}},
        {.module = "tide_loom_cli.models", .names = {"CliResponse", "ErrorResponse"}},
        {.module = "tide_loom_cli.proxy_signature", .names = {"normalize_proxy_signature"}},
        {.module = "tide_loom_cli.session.action_specs", .names = {"ACTION_SPECS"}},
        {.module = "tide_loom_cli.session.actions", .names = {"Action"}},
        {.module = "tide_loom_cli.session.actions.portal", .names = {"OpenParams"}},
        {.module = "tide_loom_cli.session.launcher",
         .names = {"SessionNotFoundError", "ensure_browser_server"}},
    });
}

// What the host's open path would load or find out on first use (its modules, the temporary
// folder), done with the module from the daemon's own import path and variables, where the host
// offers it: an open then imports nothing while a forwarded command's path entries come first.
void preload_for_opens(const loom::Scope& g) {
    py::object preload =
        g.host_extra("tide_loom_cli.command_daemon.open_preload", "preload_for_opens");
    if (!preload.is_none()) {
        preload();
    }
}

void bind_globals(loom::Module& m) {
    const loom::Scope& g = m.scope();
    m.bind_logger();
    m.bind("_MAX_CONCURRENT_OPEN_COMMANDS", py::int_(2));
    m.bind("_OPEN_COMMAND_SEMAPHORE", py::none());
    m.bind("_OPEN_COMMAND_SEMAPHORE_LOOP", py::none());
    m.bind("_SESSION_OPEN_LOCKS", py::dict());
    m.bind("_BROWSER_LIFECYCLE_LOCKS", py::dict());
    // The two tables of each event loop that opens: a loop's locks never meet another loop.
    m.bind("_LOOP_LOCK_TABLES", g.import_from("weakref", "WeakKeyDictionary")());
    // Held while the open path reads the daemon's settings, never a forwarded command's.
    m.bind("_REQUEST_ENV_LOCK", request_env::daemon_lock(g));
    // Host names beyond the documented host calls, each looked up on first use: name -> object or
    // None.
    m.bind_host_extras();
    // The reconciliations of cancelled opens, which nobody awaits.
    m.bind_background_tasks();
}

void body(loom::Module& m) {
    bind_imports(m);
    // Every open parses its request in the loop's thread pool, whose module asyncio loads only
    // when a loop first needs it: loaded here, with the module, not inside the first open.
    m.scope().import_module("concurrent.futures.thread");
    preload_for_opens(m.scope());
    bind_globals(m);
    m.define({"_elapsed_ms",
              "_log_perf",
              "open_browser",
              "_trigger_package_prefetch_for_open",
              "_open_command_semaphore",
              "_open_browser_locked",
              "_session_open_lock",
              "_browser_lifecycle_lock",
              "_acquire_browser_lifecycle_lock",
              "_release_browser_lifecycle_lock",
              "_target_session",
              "_intent",
              "_output_format",
              "_open_params",
              "_command_params",
              "_request_idle_timeout_override",
              "_request_session_limit_override",
              "_sync_stealth_proxy_if_needed",
              "_browser_key",
              "_should_force_fresh_browser_reuse_policy",
              "_runtime_proxy_signature",
              "_open_params_proxy_signature",
              "_retry_open_with_fresh_after_communication_failure",
              "_record_open_failed",
              "_send_open_ipc",
              "_server_env",
              "_open_status_if_available"});
}

}  // namespace
}  // namespace portal

LOOM_MODULE(portal, "cli/tide_loom_cli/command_daemon/portal/module.cpp", portal::body)
