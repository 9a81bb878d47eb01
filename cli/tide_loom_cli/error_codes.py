"""Error codes of the command-line client.

Codes are grouped by area: 5xxx command line, 6xxx sessions and the command daemon, 7xxx the
local browser registry. The kernel's own codes (1xxx to 4xxx) may appear in responses as well.
"""

from __future__ import annotations

from enum import Enum, IntEnum

from tide_loom_kernel.domain.error_codes import ErrorCode as KernelErrorCode

UNKNOWN_ERROR_NAME = "UNKNOWN_ERROR"


class CLIErrorCode(IntEnum):
    CLI_INVALID_ARGUMENT = 5001
    CLI_AUTH_REQUIRED = 5002
    CLI_MISSING_SESSION_OPTION = 5003
    COMMAND_MISSING_BROWSER_ID = 5004
    COMMAND_EXECUTION_FAILED = 5005
    COMMAND_UNSUPPORTED = 5006
    CLI_SETTINGS_INVALID = 5007
    FEEDBACK_SUBMIT_FAILED = 5101
    REPORT_LOG_FAILED = 5102
    GUIDE_CATALOG_UNAVAILABLE = 5103
    SESSION_COMMUNICATION_FAILED = 6001
    BROWSER_LIFECYCLE_LOCK_TIMEOUT = 6002
    SESSION_NOT_FOUND = 6003
    SESSION_STATE_FAILED = 6004
    REGISTRY_INVALID_PARAM = 7001
    REGISTRY_BROWSER_NOT_FOUND = 7002
    REGISTRY_BROWSER_RUNNING = 7003
    REGISTRY_CUSTOM_PROXY_REQUIRED = 7004
    REGISTRY_DUPLICATE_BROWSER_NAME = 7005
    REGISTRY_EMPTY_RESULT = 7006
    REGISTRY_KERNEL_BRIDGE_FAILED = 7007
    REGISTRY_PROFILE_IMPORT_FAILED = 7008
    REGISTRY_PROFILE_SOURCE_NOT_FOUND = 7009
    REGISTRY_SYNC_FAILED = 7010
    REGISTRY_UNSUPPORTED_TARGET = 7011
    REGISTRY_STORAGE_FAILED = 7012
    REGISTRY_CORRUPT = 7013


# Any error code a response of this package may carry: the client's or the kernel's.
PackageErrorCode = CLIErrorCode | KernelErrorCode


def cli_error_name(code: object) -> str:
    """The name of a client or kernel error code, given as a member or as its number."""
    if isinstance(code, Enum):
        return code.name
    for codes in (CLIErrorCode, KernelErrorCode):
        try:
            return codes(code).name
        except (TypeError, ValueError):
            continue
    return UNKNOWN_ERROR_NAME
