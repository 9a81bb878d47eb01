// Module body of tide_loom_cli.command_daemon.courier: host imports, the command families, then
// the functions in definition order.
#include "../request_env.hpp"
#include "courier.hpp"

namespace courier {
namespace {

// Runs before bind_constants, which reads PROXY_API_KEY_COMMANDS from the module scope; the
// handlers reach every imported name through g[...] when they are called.
void bind_imports(const loom::Module& m) {
    m.imports({
        {.module = "contextlib"},
        {.module = "os"},
        {.module = "runpy"},
        {.module = "sys"},
        {.module = "dataclasses", .names = {"dataclass"}},
        {.module = "pathlib", .names = {"Path"}},
        {.module = "tide_loom_cli.tide_loom_cli_service", .names = {"CliServiceError"}},
        {.module = "tide_loom_cli.commands.auth",
         .names = {"execute_auth_clear", "execute_auth_login", "execute_auth_poll",
                   "execute_auth_set", "prefixed_error_mapper"}},
        {.module = "tide_loom_cli.commands.proxy",
         .names = {"PROXY_API_KEY_COMMANDS", "execute_proxy_buy_request",
                   "execute_proxy_buy_status", "execute_proxy_list", "execute_proxy_regions",
                   "execute_proxy_rename", "proxy_api_key_error", "proxy_error_response"}},
        {.module = "tide_loom_cli.commands.system",
         .names = {"execute_feedback", "execute_get_skills", "system_error_response"}},
        {.module = "tide_loom_cli.error_codes",
         .names = {"CLIErrorCode", "PackageErrorCode", "cli_error_name"}},
        {.module = "tide_loom_cli.errors", .names = {"TideLoomCLIError"}},
        {.module = "tide_loom_cli.models", .names = {"CliResponse", "ErrorResponse"}},
    });
}

// The family sets hold Python str values, so the dispatcher's membership tests compare them with
// the command as Python does.
void bind_constants(const loom::Module& m) {
    const loom::Scope& g = m.scope();
    py::set auth;
    // These names must match the entries of the auth command table: a name that is in this set but
    // not in the table is answered "Unknown auth command".
    for (const char* name : {"auth.login", "auth.poll", "auth.set", "auth.clear"}) {
        auth.add(py::str(name));
    }
    py::set system;
    // As with auth, each of these names needs an entry in the system command table.
    for (const char* name : {"feedback", "report-log", "get-skills"}) {
        system.add(py::str(name));
    }
    m.bind("_AUTH_COMMANDS", auth);
    m.bind("_SYSTEM_COMMANDS", system);
    py::set extraction;
    extraction.add(py::str("stealth-extract"));
    // Taken once: proxy names the host adds later reach the dispatch, not this set.
    py::object proxy_names = g["PROXY_API_KEY_COMMANDS"].attr("keys")();
    // Set union with the keys view gives one set; it also holds stealth-extract, so
    // supports_forwarded_command accepts that command.
    m.bind("_FORWARDED_COMMANDS", auth | proxy_names | system | extraction);
    // The overlay changes process-wide state: one forwarded command at a time, whichever thread
    // runs it, and never while the open path reads that state.
    m.bind("_ENV_OVERLAY_LOCK", request_env::daemon_lock(g));
}

// The order matters: the imports first, then the constants that read them, then the definitions,
// which read both.
void body(loom::Module& m) {
    bind_imports(m);
    bind_constants(m);
    // The names must match the ones registered by LOOM_DEF and LOOM_BIND beside their
    // implementations; this list fixes the order of definition.
    m.define({"supports_forwarded_command", "handle_forwarded_command", "_temporary_env",
              "_apply_request_pythonpath", "_handle_auth", "_handle_proxy", "_handle_system",
              "_StealthExtractArgs", "_handle_stealth_extract", "_require_stealth_extract_auth",
              "_command_params", "_command_str", "_command_int", "_required_command_str",
              "_required_command_int", "_parse_stealth_extract_params", "_none_or_str",
              "_error_response"});
}

}  // namespace
}  // namespace courier

LOOM_MODULE(courier, "cli/tide_loom_cli/command_daemon/courier/module.cpp", courier::body)
