"""Completeness check of an installed kernel.

After a kernel is installed, a marker file lists every file of the installation with its size.
Verification reports the files that are gone or have another size, and the executable when the
system cannot run it; an installation without a marker cannot be vouched for and counts as
incomplete.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from tide_loom_kernel.infrastructure.binary.executable_format import executable_problem
from tide_loom_kernel.infrastructure.binary.resolver import installed_executable
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text

INTEGRITY_MARKER = ".integrity.json"


def _walk_files(root: Path) -> dict[str, int]:
    files: dict[str, int] = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = Path(directory) / name
            relative = path.relative_to(root).as_posix()
            if relative == INTEGRITY_MARKER or path.is_symlink():
                continue
            files[relative] = path.stat().st_size
    return files


def write_integrity_marker(kernel_dir: str | os.PathLike[str]) -> Path:
    root = Path(kernel_dir)
    marker = root / INTEGRITY_MARKER
    atomic_write_text(
        marker, json.dumps({"files": _walk_files(root)}, indent=1, sort_keys=True), mode=0o644
    )
    return marker


def verify_kernel_integrity(kernel_dir: str | os.PathLike[str]) -> tuple[bool, list[str]]:
    """(complete, missing entries): entries are paths relative to ``kernel_dir``, sorted."""
    root = Path(kernel_dir)
    if not root.is_dir():
        return False, [str(root)]
    try:
        data = json.loads((root / INTEGRITY_MARKER).read_bytes())
        expected = data["files"]
        if not isinstance(expected, dict):
            raise ValueError("files is not an object")
    except (OSError, ValueError, KeyError, TypeError):
        return False, [INTEGRITY_MARKER]
    missing = []
    for relative, size in sorted(expected.items()):
        path = root / relative
        try:
            if not path.is_file() or path.stat().st_size != size:
                missing.append(relative)
        except OSError:
            missing.append(relative)
    unrunnable = _unrunnable_executable(root)
    if unrunnable is not None and unrunnable not in missing:
        missing = sorted([*missing, unrunnable])
    return not missing, missing


def _unrunnable_executable(root: Path) -> str | None:
    """The installed executable, relative to ``root``, when the system cannot run it."""
    executable = installed_executable(root)
    if executable is None or executable_problem(executable) is None:
        return None
    return executable.relative_to(root.resolve()).as_posix()


def clear_integrity_marker(kernel_dir: str | os.PathLike[str]) -> None:
    (Path(kernel_dir) / INTEGRITY_MARKER).unlink(missing_ok=True)
