"""Download archives of the stand-in binaries, built in memory.

An archive is a gzip'd tar holding one top directory with the executable script (named as the
installer looks for it), ``standin.json`` (binary type, version and the baked-in behaviour
mode) and, for a kernel, a few resource files so that its integrity check has a tree to check.
"""

from __future__ import annotations

import io
import json
import random
import sys
import tarfile
import time
from importlib import resources
from pathlib import Path

BINARY_TYPES = ("kernel", "gateway", "relay_client")
CONFIG_NAME = "standin.json"
# Imported by each stand-in from its own folder.
SUPPORT_MODULE = "binary_support.py"

EXECUTABLE_NAMES = {
    "kernel": "tide-loom-kernel",
    "gateway": "tide-loom-gateway",
    "relay_client": "tide-loom-relay",
}
_SOURCES = {
    "kernel": "kernel_binary.py",
    "gateway": "gateway_binary.py",
    "relay_client": "gateway_binary.py",
}
_KERNEL_RESOURCES = {
    "resources/locales/en-US.pak": b"\x00stand-in locale\n" * 64,
    "resources/icudtl.dat": b"\x01stand-in data\n" * 256,
}
_PADDING_NAME = "resources/padding.bin"
# Linux reads at most this many bytes of a "#!" line (older kernels: 127).
_MAX_SHEBANG = 120


def interpreter_line(interpreter: str | None = None) -> str:
    """``#!`` line for the stand-ins: the running interpreter, which every test and job has."""
    interpreter = interpreter or sys.executable
    if not interpreter or len(interpreter) + 2 > _MAX_SHEBANG or " " in interpreter:
        return "#!/usr/bin/env python3"
    return f"#!{interpreter}"


def script_text(binary_type: str, *, interpreter: str | None = None) -> str:
    if binary_type not in _SOURCES:
        raise ValueError(f"no stand-in for binary type {binary_type!r}")
    source = resources.files(__package__).joinpath(_SOURCES[binary_type]).read_text("utf-8")
    if source.startswith("#!"):
        source = source.split("\n", 1)[1]
    return interpreter_line(interpreter) + "\n" + source


def support_text() -> str:
    return resources.files(__package__).joinpath(SUPPORT_MODULE).read_text("utf-8")


def config_text(binary_type: str, version: str, mode: str) -> str:
    return json.dumps({"binary_type": binary_type, "version": version, "mode": mode}) + "\n"


def archive_name(binary_type: str, version: str) -> str:
    return f"{EXECUTABLE_NAMES[binary_type]}-{version}.tar.gz"


def build_archive(
    binary_type: str,
    version: str,
    mode: str = "ok",
    *,
    interpreter: str | None = None,
    padding: int = 0,
) -> bytes:
    """The archive; ``padding`` adds a file of that many incompressible bytes (the archive of a
    real build's size)."""
    top = f"{EXECUTABLE_NAMES[binary_type]}-{version}"
    files: list[tuple[str, bytes, int]] = [
        (
            EXECUTABLE_NAMES[binary_type],
            script_text(binary_type, interpreter=interpreter).encode(),
            0o755,
        ),
        (CONFIG_NAME, config_text(binary_type, version, mode).encode(), 0o644),
        (SUPPORT_MODULE, support_text().encode(), 0o644),
    ]
    if binary_type == "kernel":
        files += [(name, data, 0o644) for name, data in _KERNEL_RESOURCES.items()]
    if padding:
        files.append((_PADDING_NAME, random.Random(padding).randbytes(padding), 0o644))
    buffer = io.BytesIO()
    now = int(time.time())
    # Padding does not compress: the fastest level keeps a large archive quick to build.
    level = 1 if padding else 9
    with tarfile.open(fileobj=buffer, mode="w:gz", compresslevel=level) as archive:
        for name, data, file_mode in files:
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size, info.mode, info.mtime = len(data), file_mode, now
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def write_binary(
    directory: str | Path,
    binary_type: str,
    version: str = "0",
    mode: str = "ok",
    *,
    interpreter: str | None = None,
) -> Path:
    """Write a runnable stand-in (script and config) into ``directory``; returns the script."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    script = directory / EXECUTABLE_NAMES[binary_type]
    script.write_text(script_text(binary_type, interpreter=interpreter))
    script.chmod(0o755)
    (directory / CONFIG_NAME).write_text(config_text(binary_type, version, mode))
    (directory / SUPPORT_MODULE).write_text(support_text())
    return script
