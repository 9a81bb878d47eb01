"""What the product's host gives the modules, and nothing more: the one declaration every host
check reads.

The host-name test (tests/test_host_names.py) holds each strict read of a host enum member, in
any module, to `ENUMS`; the Parts-only host fixtures (support.documented_host,
support.documented_fleet_host and the ignite, fleet and daemon documented-host tests) build
their enums, error classes and result models from it, so a read outside it fails there as on the
product's host. Our host has more (codes and fields of services of its own): a module reaches
those through g.attr_or with a fallback, as a host extra (support/host_extras.py).
"""

from __future__ import annotations

from typing import NamedTuple


class HostEnum(NamedTuple):
    """A host enum and the members the product's host is documented to have (their values are
    our host's). `converted` where the documented calls convert values into it (`Enum(value)`,
    ValueError on an unknown one): a lookup by a value the sources do not show is then one of
    those documented uses."""

    module: str
    name: str
    members: tuple[str, ...]
    converted: bool = False


_KERNEL_ENUMS = "tide_loom_kernel.domain.enums"
_CLI_ENUMS = "tide_loom_cli.enums"
_PROXY_TYPES = ("DYNAMIC", "CUSTOM", "NONE", "STATIC")

ENUMS = (
    HostEnum("tide_loom_kernel.domain.error_codes", "ErrorCode", (
        "ALREADY_RUNNING", "ALREADY_STARTING", "LOCK_ACQUIRE_TIMEOUT", "BROWSER_LAUNCH_FAILED",
        "BROWSER_IPC_TIMEOUT", "DOWNLOAD_FAILED", "GATEWAY_BINARY_NOT_AVAILABLE",
        "GATEWAY_LAUNCH_FAILED", "KERNEL_INTEGRITY_FAILED", "KERNEL_NOT_AVAILABLE",
        "RUNTIME_NOT_FOUND", "START_CONFIG_REQUEST_FAILED",
    )),
    HostEnum(_KERNEL_ENUMS, "Phase", (
        "VALIDATE_INPUT", "ACQUIRE_LOCK", "FETCH_START_CONFIG", "CHECK_KERNEL", "CHECK_GATEWAY",
        "DOWNLOAD_BINARY", "VERIFY_KERNEL_INTEGRITY", "LAUNCH_GATEWAY", "LAUNCH_BROWSER",
        "WAIT_BROWSER_IPC",
    )),
    HostEnum(_KERNEL_ENUMS, "BrowserStatus", ("RUNNING", "STARTING")),
    HostEnum(_KERNEL_ENUMS, "BrowserProfileMode", ("NORMAL", "PRIVATE"), converted=True),
    HostEnum(_KERNEL_ENUMS, "ProxyType", _PROXY_TYPES),
    HostEnum("tide_loom_cli.error_codes", "CLIErrorCode", (
        "CLI_INVALID_ARGUMENT", "CLI_AUTH_REQUIRED", "COMMAND_EXECUTION_FAILED",
        "COMMAND_UNSUPPORTED", "FEEDBACK_SUBMIT_FAILED", "REPORT_LOG_FAILED",
        "GUIDE_CATALOG_UNAVAILABLE", "SESSION_COMMUNICATION_FAILED",
    )),
    HostEnum(_CLI_ENUMS, "BrowserType", ("CHROME", "CHROME_DIRECT", "STEALTH")),
    HostEnum(_CLI_ENUMS, "OutputFormat", ("JSON",), converted=True),
    HostEnum(_CLI_ENUMS, "ProxyType", _PROXY_TYPES),
    HostEnum(_CLI_ENUMS, "BrowserState", ("RUNNING",)),
    HostEnum("tide_loom_cli.session.actions", "Action", ("OPEN",)),
)  # fmt: skip

# Each declared enum by where it lives.
ENUMS_BY_PLACE = {(e.module, e.name): e for e in ENUMS}

# The registry's error classes, each with a code of its own the documented calls never name: the
# fixtures give each the code our host gives it, as a member of an enum apart from CLIErrorCode.
REGISTRY_ERRORS = {
    "RegistryBrowserNotFoundError": "REGISTRY_BROWSER_NOT_FOUND",
    "RegistryBrowserRunningError": "REGISTRY_BROWSER_RUNNING",
    "RegistryCustomProxyRequiredError": "REGISTRY_CUSTOM_PROXY_REQUIRED",
    "RegistryDuplicateBrowserNameError": "REGISTRY_DUPLICATE_BROWSER_NAME",
    "RegistryEmptyResultError": "REGISTRY_EMPTY_RESULT",
    "RegistryInvalidParamError": "REGISTRY_INVALID_PARAM",
    "RegistryKernelBridgeError": "REGISTRY_KERNEL_BRIDGE_FAILED",
    "RegistryProfileImportFailedError": "REGISTRY_PROFILE_IMPORT_FAILED",
    "RegistryProfileSourceNotFoundError": "REGISTRY_PROFILE_SOURCE_NOT_FOUND",
    "RegistrySyncFailedError": "REGISTRY_SYNC_FAILED",
    "RegistryUnsupportedTargetError": "REGISTRY_UNSUPPORTED_TARGET",
}

# The command-side error classes with one message and a code of their own.
CLI_ERRORS = (
    "CLIAuthRequiredError", "CLIMissingSessionOptionError", "CommandMissingBrowserIDError",
    "BrowserLifecycleLockTimeoutError",
)  # fmt: skip

# The browser command's result models and the keywords each is built with; None where the
# documented calls do not list them.
RESULT_MODELS: dict[str, tuple[str, ...] | None] = {
    "BrowserCreateResult": ("id", "name", "type", "desc", "imported_cookies",
                            "imported_ls_domains", "import_warnings"),
    "BrowserDeleteResult": ("id", "name"),
    "BrowserItem": ("id", "name", "type", "source", "desc", "mode", "proxy_type",
                    "dynamic_proxy", "custom_proxy", "static_proxy_id", "confirm_before_use",
                    "profile", "state", "session_name", "session_names", "active_session_count",
                    "created_at_ms", "updated_at_ms"),
    "BrowserListResult": ("browsers", "total"),
    "BrowserUpdateResult": ("id", "name", "warning"),
    "CliResponse": None,
    "ErrorResponse": ("error", "error_code", "error_name", "error_data"),
    "ImportProfileResult": ("channel", "cookies_count", "ls_domains_count", "files_copied",
                            "dirs_copied", "warnings"),
    "ProfileItem": ("profile_id", "profile_name", "source_type", "browser_name",
                    "account_email", "browser_id", "desc", "path"),
    "ProfileListResult": ("local_profiles", "managed_profiles", "total"),
    "RegionItem": ("code", "name"),
    "RegionsResult": ("regions",),
}  # fmt: skip
