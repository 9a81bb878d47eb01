"""Enumerations of the kernel's domain."""

from __future__ import annotations

from enum import IntEnum, StrEnum


class BrowserProfileMode(StrEnum):
    NORMAL = "normal"
    PRIVATE = "private"


class BrowserStatus(StrEnum):
    """State of a local runtime.

    A text enum, so that a state read back from a JSON record as plain text still compares equal.
    """

    RUNNING = "running"
    STARTING = "starting"


class Phase(StrEnum):
    """Step of the browser start in which a failure happened."""

    VALIDATE_INPUT = "validate_input"
    ACQUIRE_LOCK = "acquire_lock"
    FETCH_START_CONFIG = "fetch_start_config"
    CHECK_KERNEL = "check_kernel"
    CHECK_GATEWAY = "check_gateway"
    DOWNLOAD_BINARY = "download_binary"
    VERIFY_KERNEL_INTEGRITY = "verify_kernel_integrity"
    LAUNCH_GATEWAY = "launch_gateway"
    LAUNCH_BROWSER = "launch_browser"
    WAIT_BROWSER_IPC = "wait_browser_ipc"


class ProxyType(IntEnum):
    """Proxy choice of a browser.

    The numbering is shared with the command-line client and the server, so it must not change.
    """

    DYNAMIC = 0
    CUSTOM = 1
    NONE = 2
    STATIC = 3
