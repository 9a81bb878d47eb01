"""Folders and files of an import, owner-only from the moment they exist.

Cookies and local storage are credentials: a copy created with the default mode and tightened
afterwards would be readable by others in between, and for good if the import is killed then.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_DIR_MODE, PRIVATE_FILE_MODE

_COPY_CHUNK_BYTES = 1024 * 1024


def make_private_dirs(path: Path) -> None:
    """Create ``path`` and each missing folder above it, every one of them 0700."""
    missing: list[Path] = []
    folder = path
    while not os.path.lexists(folder):
        missing.append(folder)
        folder = folder.parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, PRIVATE_DIR_MODE)
        except FileExistsError:
            continue  # another process made it meanwhile


def create_private_file(path: Path) -> None:
    """Create the empty file ``path`` (0600); an existing file or link there is an error."""
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, PRIVATE_FILE_MODE))


def copy_private_file(source: str | os.PathLike[str], copy: Path) -> None:
    """Copy the regular file ``source`` (never through a link) to the new file ``copy`` (0600)."""
    reader = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with open(reader, "rb") as source_file:
        writer = os.open(
            copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, PRIVATE_FILE_MODE
        )
        with open(writer, "wb") as copy_file:
            shutil.copyfileobj(source_file, copy_file, _COPY_CHUNK_BYTES)
