// Module body of tide_loom_cli.commands.fleet: host imports, the logger, then the support
// functions and the command functions in definition order. The module registers no command:
// the command line mounts the command functions it finds here.
#include "fleet.hpp"

namespace fleet {
namespace {

void bind_imports(const loom::Module& m) {
    // Entries with .names bind each listed name on its own, as g["Path"] and
    // g["RegistryBrowserRunningError"] are read by the profile checks. Entries without .names bind
    // the module itself, as g["sys"] is read for sys.platform. The "as" form binds the kernel's
    // ErrorCode under KernelErrorCode, the name server_refusal.cpp looks up.
    m.imports({
        {.module = "asyncio"},
        {.module = "logging"},
        {.module = "sys"},
        {.module = "time"},
        {.module = "collections.abc", .names = {"Callable"}},
        {.module = "pathlib", .names = {"Path"}},
        {.module = "typing", .names = {"TYPE_CHECKING"}},
        {.module = "typer"},
        {.module = "tide_loom_kernel.domain.error_codes",
         .names = {"ErrorCode as KernelErrorCode"}},
        {.module = "tide_loom_cli.command_runner", .names = {"run_command"}},
        {.module = "tide_loom_cli.conf.paths", .names = {"browser_profile_dir", "registry_path"}},
        {.module = "tide_loom_cli.enums", .names = {"BrowserType", "OutputFormat", "ProxyType"}},
        {.module = "tide_loom_cli.error_codes", .names = {"CLIErrorCode", "cli_error_name"}},
        {.module = "tide_loom_cli.errors",
         .names = {"TideLoomCLIError", "CLIAuthRequiredError", "CLIMissingSessionOptionError",
                   "CommandMissingBrowserIDError"}},
        {.module = "tide_loom_cli.models",
         .names = {"BrowserCreateResult", "BrowserDeleteResult", "BrowserItem", "BrowserListResult",
                   "BrowserUpdateResult", "CliResponse", "ErrorResponse", "ImportProfileResult",
                   "ProfileItem", "ProfileListResult", "RegionItem", "RegionsResult"}},
        {.module = "tide_loom_cli.models.browser", .names = {"validate_custom_proxy_url"}},
        {.module = "tide_loom_cli.output", .names = {"CommandOutputWriter"}},
        {.module = "tide_loom_cli.registry",
         .names = {"Registry", "RegistryBrowserNotFoundError", "RegistryBrowserRunningError",
                   "RegistryCustomProxyRequiredError", "RegistryDuplicateBrowserNameError",
                   "RegistryEmptyResultError", "RegistryInvalidParamError",
                   "RegistryKernelBridgeError", "RegistryProfileImportFailedError",
                   "RegistryProfileSourceNotFoundError", "RegistrySyncFailedError",
                   "RegistryUnsupportedTargetError", "validate_browser_desc",
                   "validate_browser_name"}},
        {.module = "tide_loom_cli.runtime", .names = {"CommandInvocation", "CommandRuntime"}},
        {.module = "tide_loom_cli.session.actions", .names = {"Action"}},
        {.module = "tide_loom_cli.session.actions.portal", .names = {"OpenParams"}},
    });
    // Settings is named only in annotations; nothing is imported for it at run time.
    if (loom::truthy(m.scope()["TYPE_CHECKING"])) {
        // This test reads TYPE_CHECKING from the scope, so it works only after the main import
        // list has bound that name from typing.
        m.imports({{.module = "tide_loom_cli.conf.settings", .names = {"Settings"}}});
    }
}

// Builds the module in a fixed order: imports, then the logger, then the definitions. The helpers
// defined later look up imported names, the logger and each other through the module scope when
// they are called.
void body(loom::Module& m) {
    bind_imports(m);
    // The chrome-direct helpers report the failures they swallow through g["logger"].debug, so the
    // logger must be bound in this scope.
    m.bind_logger();
    // Names are looked up by their registration key, not by kind. _REQUIRED_COOKIE_FIELDS, for
    // example, is the tuple bound by LOOM_BIND in cookies.cpp, not a function. The list gives the
    // order in which the module's names are defined.
    m.define({"_delete_legacy_browser_record",
              "_current_api_key_hash",
              "_parse_private_option",
              "_mode_from_private",
              "_validate_custom_proxy_param",
              "_quote_command_arg",
              "_chrome_profile_directory_from_path",
              "_last_used_chrome_profile_directory",
              "_resolve_chrome_direct_profile_directory",
              "_is_stealth_server_limit_error",
              "_normalize_browser_mode",
              "_get_registry",
              "_sync_stealth_from_server",
              "_require_api_key",
              "_sync_stealth_proxy_to_server",
              "_REQUIRED_COOKIE_FIELDS",
              "_parse_cookie_input",
              "_run_and_output",
              "_static_proxy_restart_warning",
              "portal",
              "browser_list",
              "browser_create",
              "browser_update",
              "browser_delete",
              "proxy_regions",
              "browser_list_profiles",
              "browser_import_profile"});
    // An empty __test__ dict leaves doctest, which reads that name, no extra test strings to
    // collect from this module.
    m.bind("__test__", py::dict());
}

}  // namespace
}  // namespace fleet

// Ties fleet::body to the module path tide_loom_cli/commands/fleet; whatever body binds there
// makes up that module's scope.
LOOM_MODULE(fleet, "tide_loom_cli/commands/fleet", fleet::body)
