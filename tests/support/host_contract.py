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

_MODELS = "tide_loom_kernel.domain.models"
_RESULTS = "tide_loom_cli.models"

# The host's models and the fields each is built with and read by, by where it lives; None where
# the documented calls do not list them.
MODELS: dict[tuple[str, str], tuple[str, ...] | None] = {
    (_MODELS, "ResolutionConfig"): ("switcher", "name"),
    (_MODELS, "AdvancedCustomConfig"): ("resolution",),
    (_MODELS, "AdvancedConfig"): ("custom", "os", "resolution"),
    (_MODELS, "GatewayInboundInfo"): ("port", "username", "password", "proxy_type", "address"),
    (_MODELS, "GatewayProxyInfo"): ("proxy_type", "idx", "address", "port", "username",
                                    "password"),
    (_MODELS, "GatewayWebServerInfo"): ("web_server_port", "web_server_token"),
    (_MODELS, "GatewayLaunchPayload"): ("log_path", "named_pipe_address", "log_level",
                                        "inbound_info", "proxy_infos", "web_server_info"),
    (_MODELS, "StartConfigCustomProxy"): ("proxy_protocol", "proxy_host", "proxy_port",
                                          "proxy_username", "proxy_password"),
    (_MODELS, "StartConfigRaw"): ("run_type",),
    (_MODELS, "StartConfigIpc"): ("browser_window_name", "from_client_pipe", "is_pipe",
                                  "rnclient_window_name", "to_client_pipe"),
    (_MODELS, "StartConfigRequest"): (
        "browser_id", "machine_code", "os_type", "os_arch", "os_version",
        "client_runtime_version", "user_data_path", "advanced", "raw", "ipc", "proxy",
        "gateway_runtime_offer", "proxy_type", "proxy_region", "static_proxy_id",
        "browser_use_type", "custom_proxy",
    ),
    (_MODELS, "StartConfigResponse"): (
        "success", "browser_id", "error_message", "session_id", "proxy_type",
        "browser_app_version", "kernel_version", "gateway_version", "kernel_download_url",
        "gateway_download_url", "relay_version", "relay_download_url",
        "encrypted_user_data_path", "encrypted_initjson", "encrypted_gateway_payload",
    ),
    (_MODELS, "RuntimeRecord"): (
        "browser_id", "runtime_nonce", "launch_generation", "browser_name",
        "browser_description", "browser_mode", "browser_pid", "gateway_pid",
        "gateway_ipc_endpoint", "gateway_launch_payload", "proxy_type", "proxy_region",
        "static_proxy_id", "browser_ipc_endpoint", "cdp_port", "kernel_version", "relay_version",
        "relay_download_url", "state", "relay_pid", "gateway_version", "gateway_download_url",
    ),
    ("tide_loom_kernel.domain.data_models", "IgniteData"): (
        "browser_id", "name", "description", "status", "browser_pid", "gateway_pid", "cdp_port",
        "cdp_healthy", "cdp_error", "proxy_session_id",
    ),
    ("tide_loom_kernel.domain.data_models", "RestartGatewayData"): ("gateway_pid", "session_id"),
    ("tide_loom_kernel.domain.result", "ErrorInfo"): (
        "error_code", "name", "phase", "message", "retryable", "next_action", "details",
    ),
    ("tide_loom_kernel.domain.result", "ResultMeta"): ("timestamp_ms", "duration_ms"),
    ("tide_loom_kernel.domain.result", "OperationResult"): ("success", "error", "meta", "data"),
    (_RESULTS, "BrowserCreateResult"): ("id", "name", "type", "desc", "imported_cookies",
                                        "imported_ls_domains", "import_warnings"),
    (_RESULTS, "BrowserDeleteResult"): ("id", "name"),
    (_RESULTS, "BrowserItem"): (
        "id", "name", "type", "source", "desc", "mode", "proxy_type", "dynamic_proxy",
        "custom_proxy", "static_proxy_id", "confirm_before_use", "profile", "state",
        "session_name", "session_names", "active_session_count", "created_at_ms",
        "updated_at_ms",
    ),
    (_RESULTS, "BrowserListResult"): ("browsers", "total"),
    (_RESULTS, "BrowserUpdateResult"): ("id", "name", "warning"),
    (_RESULTS, "CliResponse"): None,
    (_RESULTS, "ErrorResponse"): ("error", "error_code", "error_name", "error_data"),
    (_RESULTS, "ImportProfileResult"): ("channel", "cookies_count", "ls_domains_count",
                                        "files_copied", "dirs_copied", "warnings"),
    (_RESULTS, "ProfileItem"): ("profile_id", "profile_name", "source_type", "browser_name",
                                "account_email", "browser_id", "desc", "path"),
    (_RESULTS, "ProfileListResult"): ("local_profiles", "managed_profiles", "total"),
    (_RESULTS, "RegionItem"): ("code", "name"),
    (_RESULTS, "RegionsResult"): ("regions",),
}  # fmt: skip

# The browser command's result models, by name.
RESULT_MODELS = {name: fields for (module, name), fields in MODELS.items() if module == _RESULTS}

_REGISTRY = "tide_loom_cli.registry.Registry"
_MIGRATION = "tide_loom_cli.registry_migration"
_KERNEL_MANAGER = "tide_loom_kernel.BrowserManager"
_BROWSER_FIELDS = ("name", "desc", "mode", "proxy_type", "dynamic_proxy", "custom_proxy",
                   "static_proxy_id")  # fmt: skip

# The keywords the documented calls give the host's functions, by (what holds it, its name).
KEYWORDS: dict[tuple[str, str], tuple[str, ...]] = {
    (_REGISTRY, "list_browsers"): ("api_key_hash",),
    (_REGISTRY, "create_browser"): ("type", *_BROWSER_FIELDS, "confirm_before_use",
                                    "source_profile", "remote_browser_id", "api_key_hash"),
    (_REGISTRY, "sync_browser_from_server"): ("browser_id", *_BROWSER_FIELDS, "api_key_hash"),
    (_MIGRATION, "migrate_if_needed"): ("registry_path", "kernel_list_fn"),
    (_MIGRATION, "migrate_browser_records_if_needed"): ("registry_path", "server_browser_ids",
                                                        "api_key_hash"),
    (_KERNEL_MANAGER, "create_browser"): ("name", "description", "proxy", "proxy_type",
                                          "proxy_region", "static_proxy_id", "mode"),
    (_KERNEL_MANAGER, "list_browsers"): ("limit", "page"),
}  # fmt: skip
