"""File helpers for the runtime tree: safe names, private directories and atomic writes."""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from pathlib import Path

PRIVATE_DIR_MODE = 0o700
PRIVATE_FILE_MODE = 0o600


def safe_component(value: object, what: str = "name") -> str:
    """``str(value)`` when it can serve as one path component, else ``ValueError``.

    Ids come from the server and from users; refusing separators and dot names keeps every
    derived path inside the runtime root.
    """
    text = str(value)
    if not text or text in (".", "..") or "/" in text or "\\" in text or "\x00" in text:
        raise ValueError(f"invalid {what}: {text!r}")
    return text


def ensure_private_dir(path: Path) -> Path:
    """Create ``path`` and its missing parents, each one owner-only whatever the umask: a parent
    made with the default mode would let other users swap what it holds."""
    missing = []
    for directory in (path, *path.parents):
        if directory.is_dir():
            break
        missing.append(directory)
    for directory in reversed(missing):
        try:
            os.mkdir(directory, PRIVATE_DIR_MODE)
        except FileExistsError:
            if directory == path and not directory.is_dir():
                raise
    return path


class UnsafeDirectoryError(PermissionError):
    """A directory that others could control (a symlink, someone else's, or too open)."""


def ensure_owner_only_dir(path: Path) -> Path:
    """Create ``path`` with mode 0o700, or check that the existing one is exactly that.

    For directories that may sit in a shared temp dir (IPC sockets): one planted by someone
    else, or a symlink to elsewhere, would let them intercept or redirect our sockets.
    """
    ensure_private_dir(path.parent)
    try:
        os.mkdir(path, PRIVATE_DIR_MODE)
    except FileExistsError:
        pass
    else:
        os.chmod(path, PRIVATE_DIR_MODE)  # the umask may have taken owner bits away
    problem = foreign_dir_problem(path, exact=True)
    if problem is not None:
        raise UnsafeDirectoryError(f"refusing directory {path}: it {problem}")
    return path


def foreign_dir_problem(path: Path, *, exact: bool = False) -> str | None:
    """Why ``path`` is no folder of this user's alone, in a few words; none when it is, or when
    it does not exist. A folder that another user owns or may write to lets them plant or swap
    the files we trust there (settings, programs we run). With ``exact`` its mode must be 0o700
    exactly."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(info.st_mode):
        return "is a symbolic link"
    if not stat.S_ISDIR(info.st_mode):
        return "is not a folder"
    if info.st_uid != os.getuid():
        return f"is owned by uid {info.st_uid}, not by this user"
    mode = stat.S_IMODE(info.st_mode)
    if exact and mode != PRIVATE_DIR_MODE:
        return f"has mode {mode:#o}, not {PRIVATE_DIR_MODE:#o}"
    if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return f"can be written by other users (mode {mode:#o})"
    return None


def above_dir_problem(path: Path) -> str | None:
    """Why a folder above ``path`` (which should be resolved) lets another user swap ``path``
    for a folder of theirs, in a few words naming it; none when none does. Such a folder is one
    another user owns, or one others may write to without its sticky bit (a sticky folder, as
    /tmp, lets nobody rename or remove what another user keeps there)."""
    for folder in path.parents:
        try:
            info = os.stat(folder)
        except FileNotFoundError:
            continue
        if info.st_uid not in (os.getuid(), 0):
            return f'is inside "{folder}", which is owned by uid {info.st_uid}'
        mode = stat.S_IMODE(info.st_mode)
        if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not info.st_mode & stat.S_ISVTX:
            return f'is inside "{folder}", which other users may write to (mode {mode:#o})'
    return None


def trusted_dir_problem(path: Path) -> str | None:
    """Why ``path`` (resolved) is no folder of this user's alone, or may be swapped for another
    user's (``foreign_dir_problem``, then ``above_dir_problem``); none when neither."""
    return foreign_dir_problem(path) or above_dir_problem(path)


def is_own_private_dir(directory: Path, *, exact: bool = False) -> bool:
    """Whether ``directory`` is a folder of this user's that nobody else can write to, reached
    through a link unless ``exact`` (then it must be no link, and mode 0o700 exactly)."""
    target = directory if exact else Path(os.path.realpath(directory))
    return target.is_dir() and foreign_dir_problem(target, exact=exact) is None


def linked_folder_problem(folder: Path) -> str | None:
    """Why the link ``folder`` may not be followed, in one line; none when it is no link, or a
    link to a folder of this user's that nobody else can write to nor swap (profiles kept on
    another disk): what is written through such a link, a removal through it reaches too."""
    if not folder.is_symlink():
        return None
    target = Path(os.path.realpath(folder))
    problem = trusted_dir_problem(target) if target.is_dir() else "is no folder"
    if problem is None:
        return None
    return f"{folder} is a symbolic link to {target}, which {problem}"


def atomic_write_bytes(
    path: Path, data: bytes, *, mode: int = PRIVATE_FILE_MODE, durable: bool = True
) -> None:
    """Replace ``path`` with ``data`` so that readers see the old or the new file, never a part.

    The temporary file is created with ``mode`` before any byte is written, so secrets are never
    readable by others, not even briefly. ``durable`` syncs the data to disk before the file
    takes its name, so a power cut cannot leave it empty; files that say nothing once the
    machine has gone down anyway can skip that wait.
    """
    ensure_private_dir(path.parent)
    fd, tmp_name = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            if durable:
                os.fsync(handle.fileno())
        os.replace(tmp_name, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp_name)
        raise


def atomic_write_text(
    path: Path, text: str, *, mode: int = PRIVATE_FILE_MODE, durable: bool = True
) -> None:
    atomic_write_bytes(path, text.encode("utf-8"), mode=mode, durable=durable)
