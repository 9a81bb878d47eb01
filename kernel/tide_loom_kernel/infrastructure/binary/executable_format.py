"""Whether a file is a program this system can run: a script with a "#!" line, or a native
executable of this operating system and, for ELF, of this processor.

A download that is neither (an error page, a truncated or foreign build) would otherwise be
installed and fail every start with "Exec format error".
"""

from __future__ import annotations

import os
import platform
import sys

_HEAD_BYTES = 64
_ELF_MAGIC = b"\x7fELF"
_MACHO_MAGICS = (
    b"\xfe\xed\xfa\xce",
    b"\xfe\xed\xfa\xcf",
    b"\xce\xfa\xed\xfe",
    b"\xcf\xfa\xed\xfe",
    b"\xca\xfe\xba\xbe",  # universal binary
)
_PE_MAGIC = b"MZ"
# ELF e_machine values each processor runs (64-bit ones also run their 32-bit builds).
_ELF_MACHINES = {
    "x86_64": {62, 3},
    "amd64": {62, 3},
    "i386": {3},
    "i686": {3},
    "aarch64": {183, 40},
    "arm64": {183, 40},
    "armv7l": {40},
    "armv6l": {40},
    "riscv64": {243},
    "ppc64le": {21},
    "ppc64": {21},
    "s390x": {22},
}


def _elf_problem(head: bytes) -> str | None:
    if len(head) < 20 or head[5] not in (1, 2):
        return "a damaged ELF file"
    byte_order = "little" if head[5] == 1 else "big"
    machine = int.from_bytes(head[18:20], byte_order)
    runnable = _ELF_MACHINES.get(platform.machine().lower())
    if runnable is not None and machine not in runnable:
        return f"an ELF executable for another processor (machine {machine})"
    return None


def executable_problem(path: str | os.PathLike[str]) -> str | None:
    """Why ``path`` cannot run on this system, or None when it can."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(_HEAD_BYTES)
    except OSError as exc:
        return f"unreadable ({exc.strerror or exc})"
    if sys.platform == "win32":
        return None if head.startswith(_PE_MAGIC) else "not a Windows executable"
    if head.startswith(b"#!"):
        return None
    if sys.platform == "darwin":
        return None if head.startswith(_MACHO_MAGICS) else "not a macOS executable"
    if head.startswith(_ELF_MAGIC):
        return _elf_problem(head)
    return "neither an ELF executable nor a script"
