"""The folder of this user's sockets whose address must stay short.

A socket address holds only about a hundred bytes, so such sockets go to a short folder of this
user's own: ``$XDG_RUNTIME_DIR/tide-loom`` when the login session has one, else
``<temp dir>/tide-loom-<uid>``. Any local user can create that fixed name first; rather than
give up, a folder made with ``mkdtemp`` serves then. Its name cannot be known beforehand, so the
caller keeps it: in a file of its own (``kept_in``) for other processes to find, or for this
process alone.
"""

from __future__ import annotations

import atexit
import os
import shutil
import tempfile
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.environment import current_environ
from tide_loom_kernel.infrastructure.runtime.files import (
    PRIVATE_DIR_MODE,
    atomic_write_text,
    ensure_owner_only_dir,
    is_own_private_dir,
)

# sockaddr_un.sun_path holds 108 bytes on Linux and 104 on macOS, terminator included.
MAX_SOCKET_PATH = 100
_MKDTEMP_RANDOM = 8  # the characters mkdtemp adds to the prefix

_private_of_this_process: Path | None = None


class SocketFolderError(OSError):
    """No folder of this user's own can hold the sockets."""


def user_socket_dir(longest_name: int, *, kept_in: Path | None = None) -> Path:
    """An owner-only folder in which socket names up to ``longest_name`` bytes fit an address,
    made when missing. ``SocketFolderError`` when there is none to be had."""
    for shared in _shared_candidates():
        if _fits(shared, longest_name):
            try:
                return ensure_owner_only_dir(shared)
            except OSError:
                pass  # taken by someone else, or not ours to make: the next one may do
    return _private_dir(longest_name, kept_in)


def _shared_candidates() -> list[Path]:
    candidates = []
    runtime_dir = current_environ().get("XDG_RUNTIME_DIR")
    if runtime_dir and os.path.isabs(runtime_dir) and is_own_private_dir(Path(runtime_dir)):
        candidates.append(Path(runtime_dir) / "tide-loom")
    candidates.append(Path(tempfile.gettempdir()) / f"tide-loom-{os.getuid()}")
    return candidates


def _fits(directory: Path, longest_name: int) -> bool:
    return len(os.fsencode(directory)) + 1 + longest_name <= MAX_SOCKET_PATH


def _private_dir(longest_name: int, kept_in: Path | None) -> Path:
    global _private_of_this_process
    kept = _read_kept(kept_in) if kept_in is not None else _private_of_this_process
    if kept is not None and _fits(kept, longest_name) and is_own_private_dir(kept, exact=True):
        return kept
    temp_dir = Path(tempfile.gettempdir())
    prefix = f"tide-loom-{os.getuid()}-"
    if not _fits(temp_dir / f"{prefix}{'x' * _MKDTEMP_RANDOM}", longest_name):
        raise SocketFolderError(
            f"No folder for this user's sockets: {temp_dir} is too long a path for a socket "
            "address. Set TMPDIR to a short folder of your own."
        )
    try:
        made = Path(tempfile.mkdtemp(prefix=prefix, dir=temp_dir))
    except OSError as exc:
        raise SocketFolderError(
            f"No folder for this user's sockets: tide-loom-{os.getuid()} in {temp_dir} cannot "
            f"serve and no other can be made there ({exc.strerror or exc}). Set TMPDIR to a "
            "folder of your own."
        ) from exc
    os.chmod(made, PRIVATE_DIR_MODE)  # the umask may have taken owner bits away
    if kept_in is not None:
        atomic_write_text(kept_in, f"{made}\n")
    else:
        _private_of_this_process = made
        atexit.register(_remove_made_by, os.getpid(), made)
    return made


def _remove_made_by(pid: int, folder: Path) -> None:
    if os.getpid() == pid:  # not in a forked child, whose parent may still use it
        shutil.rmtree(folder, ignore_errors=True)


def _read_kept(kept_in: Path) -> Path | None:
    try:
        text = kept_in.read_text(encoding="utf-8").strip()
    except (OSError, UnicodeDecodeError):
        return None
    return Path(text) if os.path.isabs(text) else None
