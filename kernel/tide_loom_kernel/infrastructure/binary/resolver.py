"""Finding installed binaries by type and version under the runtime root.

An installation is the directory ``binaries/<type>/<version>`` holding ``install.json``, which
names the executable relative to that directory. Nothing is cached: every call looks at the
disk, so a binary installed by anyone since the last call is found.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

BINARY_TYPES = ("kernel", "gateway", "relay_client")
INSTALL_MANIFEST = "install.json"

# Executable names looked for in an unpacked archive, most specific first.
EXECUTABLE_NAMES: dict[str, tuple[str, ...]] = {
    "kernel": ("tide-loom-kernel", "chrome", "kernel"),
    "gateway": ("tide-loom-gateway", "gateway"),
    "relay_client": ("tide-loom-relay", "relay_client", "relay-client"),
}


def check_binary_type(binary_type: str) -> str:
    if binary_type not in BINARY_TYPES:
        raise ValueError(f"unknown binary type {binary_type!r}; expected one of {BINARY_TYPES}")
    return binary_type


def read_install_manifest(install_dir: Path) -> dict[str, Any] | None:
    try:
        data = json.loads((install_dir / INSTALL_MANIFEST).read_bytes())
    except (OSError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def installed_executable(install_dir: Path) -> Path | None:
    """The executable that ``install.json`` in ``install_dir`` names, when it is there to run."""
    manifest = read_install_manifest(install_dir)
    if manifest is None:
        return None
    relative = manifest.get("executable")
    if not isinstance(relative, str) or not relative:
        return None
    executable = (install_dir / relative).resolve()
    # A manifest must not point outside its installation.
    if not executable.is_relative_to(install_dir.resolve()):
        return None
    if not executable.is_file() or not os.access(executable, os.X_OK):
        return None
    return executable


class BinaryResolver:
    def __init__(self, paths: RuntimePaths) -> None:
        self._paths = paths

    def resolve(self, binary_type: str, version: str) -> Path | None:
        """The installed executable of that type and version, or None when it is not installed."""
        check_binary_type(binary_type)
        if not version:
            return None
        return installed_executable(self._paths.binary_dir(binary_type, version))

    def resolve_kernel(self, version: str) -> Path | None:
        return self.resolve("kernel", version)

    def resolve_gateway(self, version: str) -> Path | None:
        return self.resolve("gateway", version)

    def resolve_relay(self, version: str) -> Path | None:
        return self.resolve("relay_client", version)
