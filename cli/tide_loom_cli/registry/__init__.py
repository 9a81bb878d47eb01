"""The local browser registry: browser records and local Chrome profiles (SQLite)."""

from __future__ import annotations

from tide_loom_cli.registry.errors import (
    RegistryBrowserNotFoundError,
    RegistryBrowserRunningError,
    RegistryCorruptError,
    RegistryCustomProxyRequiredError,
    RegistryDuplicateBrowserNameError,
    RegistryEmptyResultError,
    RegistryInvalidParamError,
    RegistryKernelBridgeError,
    RegistryProfileImportFailedError,
    RegistryProfileSourceNotFoundError,
    RegistryStorageError,
    RegistrySyncFailedError,
    RegistryUnsupportedTargetError,
)
from tide_loom_cli.registry.records import RegistryBrowser, compute_api_key_hash
from tide_loom_cli.registry.store import Registry
from tide_loom_cli.registry.validation import validate_browser_desc, validate_browser_name

__all__ = [
    "Registry",
    "RegistryBrowser",
    "RegistryBrowserNotFoundError",
    "RegistryBrowserRunningError",
    "RegistryCorruptError",
    "RegistryCustomProxyRequiredError",
    "RegistryDuplicateBrowserNameError",
    "RegistryEmptyResultError",
    "RegistryInvalidParamError",
    "RegistryKernelBridgeError",
    "RegistryProfileImportFailedError",
    "RegistryProfileSourceNotFoundError",
    "RegistryStorageError",
    "RegistrySyncFailedError",
    "RegistryUnsupportedTargetError",
    "compute_api_key_hash",
    "validate_browser_desc",
    "validate_browser_name",
]
