"""Probes of the host platform, in the spelling the start configuration uses."""

from __future__ import annotations

import platform
import sys

_ARCH_ALIASES = {
    "x86_64": "x64",
    "amd64": "x64",
    "x64": "x64",
    "aarch64": "arm64",
    "arm64": "arm64",
    "armv8l": "arm64",
    "i386": "x86",
    "i686": "x86",
    "x86": "x86",
    "armv7l": "arm",
    "armv6l": "arm",
}


def detect_os() -> str:
    """One of "linux", "darwin", "windows", "android", "ios", or ``sys.platform`` otherwise."""
    if hasattr(sys, "getandroidapilevel"):
        return "android"
    name = sys.platform
    if name.startswith("linux"):
        return "linux"
    if name in ("win32", "cygwin"):
        return "windows"
    if name == "darwin":
        return "darwin"
    if name == "ios":
        return "ios"
    return name


def detect_arch() -> str:
    machine = platform.machine().lower()
    return _ARCH_ALIASES.get(machine, machine or "unknown")


def current_os_version() -> str:
    if sys.platform == "darwin":
        version = platform.mac_ver()[0]
    elif sys.platform == "win32":
        version = platform.version()
    else:
        version = platform.release()
    return version or "unknown"
