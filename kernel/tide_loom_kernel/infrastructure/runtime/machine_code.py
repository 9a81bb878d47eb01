"""The machine code that identifies this installation to the server.

It is derived from the operating system's machine id and cached in ``machine_id.json`` under the
runtime root; deleting that file makes the next request work the code out afresh.
"""

from __future__ import annotations

import hashlib
import json
import logging
import uuid
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

logger = logging.getLogger(__name__)

_MACHINE_ID_SOURCES = (Path("/etc/machine-id"), Path("/var/lib/dbus/machine-id"))
_SALT = b"tide-loom/machine-code/v1"


def _raw_machine_identity() -> bytes:
    for source in _MACHINE_ID_SOURCES:
        try:
            value = source.read_text(encoding="ascii").strip()
        except (OSError, UnicodeDecodeError):
            continue
        if value:
            return value.encode("ascii")
    # No OS machine id: fall back to the hardware address, stable across runs on most hosts.
    return f"node-{uuid.getnode():012x}".encode("ascii")


class MachineCodeService:
    def __init__(self, paths: RuntimePaths) -> None:
        self._paths = paths

    @property
    def cache_file(self) -> Path:
        return self._paths.machine_id_file

    async def get_or_create(self) -> str:
        cached = self._read_cache()
        if cached:
            return cached
        # Hash the OS id so the server never sees it; the salt keeps the code product-specific.
        code = hashlib.sha256(_SALT + b"\x00" + _raw_machine_identity()).hexdigest()
        try:
            atomic_write_text(self.cache_file, json.dumps({"machine_code": code}) + "\n")
        except OSError:
            logger.warning("Could not cache the machine code", exc_info=True)
        return code

    def _read_cache(self) -> str | None:
        try:
            data = json.loads(self.cache_file.read_bytes())
        except FileNotFoundError:
            return None
        except (OSError, ValueError):
            logger.warning("Ignoring unreadable machine code cache", exc_info=True)
            return None
        code = data.get("machine_code") if isinstance(data, dict) else None
        return code if isinstance(code, str) and code else None
