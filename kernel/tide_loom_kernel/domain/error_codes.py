"""Error codes of the kernel's failure results."""

from __future__ import annotations

from enum import IntEnum


class ErrorCode(IntEnum):
    """A failure carries both the member's value and its name.

    Values are grouped by area (1xxx runtime state, 2xxx server, 3xxx binaries, 4xxx processes)
    and travel to the command-line client, which converts them back with ``ErrorCode(value)``.
    """

    ALREADY_RUNNING = 1001
    ALREADY_STARTING = 1002
    LOCK_ACQUIRE_TIMEOUT = 1003
    RUNTIME_NOT_FOUND = 1004
    START_CONFIG_REQUEST_FAILED = 2001
    # Requests about the server's browser resources (the browser manager).
    SERVER_REQUEST_FAILED = 2002
    SERVER_UNREACHABLE = 2003
    SERVER_UNAUTHORIZED = 2004
    SERVER_BROWSER_NOT_FOUND = 2005
    KERNEL_NOT_AVAILABLE = 3001
    KERNEL_INTEGRITY_FAILED = 3002
    GATEWAY_BINARY_NOT_AVAILABLE = 3003
    DOWNLOAD_FAILED = 3004
    BROWSER_LAUNCH_FAILED = 4001
    GATEWAY_LAUNCH_FAILED = 4002
    BROWSER_IPC_TIMEOUT = 4003
