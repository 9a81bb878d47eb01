"""Errors of the local browser registry, each with a code of its own."""

from __future__ import annotations

from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import TideLoomCLIError


class RegistryInvalidParamError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_INVALID_PARAM


class RegistryBrowserNotFoundError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_BROWSER_NOT_FOUND


class RegistryBrowserRunningError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_BROWSER_RUNNING


class RegistryCustomProxyRequiredError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_CUSTOM_PROXY_REQUIRED


class RegistryDuplicateBrowserNameError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_DUPLICATE_BROWSER_NAME


class RegistryEmptyResultError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_EMPTY_RESULT


class RegistryKernelBridgeError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_KERNEL_BRIDGE_FAILED


class RegistryProfileImportFailedError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_PROFILE_IMPORT_FAILED


class RegistryProfileSourceNotFoundError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_PROFILE_SOURCE_NOT_FOUND


class RegistrySyncFailedError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_SYNC_FAILED


class RegistryUnsupportedTargetError(TideLoomCLIError):
    default_code = CLIErrorCode.REGISTRY_UNSUPPORTED_TARGET


class RegistryStorageError(TideLoomCLIError):
    """The registry file cannot be used (permissions, disk, held locked too long)."""

    default_code = CLIErrorCode.REGISTRY_STORAGE_FAILED


class RegistryCorruptError(RegistryStorageError):
    """The registry file is damaged, or is not a tide-loom registry."""

    default_code = CLIErrorCode.REGISTRY_CORRUPT
