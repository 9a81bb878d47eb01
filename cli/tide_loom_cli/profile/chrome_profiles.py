"""The local Chrome profiles: discovery, and whether a running Chrome holds them.

A Chrome user-data directory holds a ``Local State`` file (JSON: the profiles' display names and
accounts under "profile" / "info_cache", the profiles open in the last session under "profile" /
"last_active_profiles") and one directory per profile ("Default", "Profile 1", ...). A running
Chrome marks the user-data directory with ``SingletonLock``, a symbolic link to
"<host name>-<pid>".
"""

from __future__ import annotations

import json
import logging
import os
import re
import socket
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tide_loom_kernel.infrastructure.runtime.files import safe_component
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from tide_loom_cli.session.drivers.chrome_discovery import chrome_user_data_dirs

logger = logging.getLogger(__name__)

LOCAL_STATE = "Local State"
SINGLETON_LOCK = "SingletonLock"
PREFERENCES = "Preferences"
LOCAL_SOURCE = "local"
_UNKNOWN_BROWSER = "Chrome"
_PROFILE_DIR = re.compile(r"Default|Profile (\d+)|Profile .+")
# Chrome's own Local State stays well below a megabyte; a larger one is not Chrome's.
MAX_LOCAL_STATE_BYTES = 16 * 1024 * 1024


class UnreadableLocalStateError(ValueError):
    """A ``Local State`` that is not a plain JSON file of a sensible size and depth."""


@dataclass(frozen=True)
class LocalProfile:
    """One Chrome profile directory on this machine."""

    path: str
    browser_name: str
    profile_name: str
    account_email: str | None
    directory_name: str
    user_data_dir: str
    source_type: str = LOCAL_SOURCE


def _local_state_text(path: Path) -> str:
    # Non-blocking open: a FIFO in its place must not hang discovery.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as handle:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise UnreadableLocalStateError("it is not a regular file")
        data = handle.read(MAX_LOCAL_STATE_BYTES + 1)
    if len(data) > MAX_LOCAL_STATE_BYTES:
        raise UnreadableLocalStateError(f"it is larger than {MAX_LOCAL_STATE_BYTES} bytes")
    return data.decode("utf-8-sig")


def read_local_state(user_data_dir: Path) -> dict[str, Any]:
    """The decoded ``Local State`` of a user-data directory; empty when missing or unreadable."""
    path = Path(user_data_dir) / LOCAL_STATE
    try:
        state = json.loads(_local_state_text(path))
    except FileNotFoundError:
        return {}
    except RecursionError:
        logger.warning("Ignoring Chrome Local State %s: its JSON is nested too deeply", path)
        return {}
    except (OSError, ValueError) as exc:
        logger.warning("Ignoring unreadable Chrome Local State %s: %s", path, exc)
        return {}
    return state if isinstance(state, dict) else {}


def _profile_section(state: dict[str, Any]) -> dict[str, Any]:
    section = state.get("profile")
    return section if isinstance(section, dict) else {}


def _is_plain_folder_name(name: str) -> bool:
    # Local State is outside data: it may name only a folder of the user-data directory
    # itself, never a path that leads elsewhere.
    try:
        safe_component(name, "profile folder")
    except ValueError:
        return False
    return True


def _info_cache(state: dict[str, Any]) -> dict[str, dict[str, Any]]:
    cache = _profile_section(state).get("info_cache")
    if not isinstance(cache, dict):
        return {}
    return {
        name: info
        for name, info in cache.items()
        if isinstance(info, dict) and _is_plain_folder_name(name)
    }


def _is_profile_dir(path: Path) -> bool:
    # Links are left out: a profile is a directory of this user-data directory itself.
    return path.is_dir() and not path.is_symlink()


def _directory_order(name: str) -> tuple[int, int, str]:
    match = _PROFILE_DIR.fullmatch(name)
    if name == "Default":
        return (0, 0, name)
    if match and match.group(1):
        return (1, int(match.group(1)), name)
    return (2, 0, name)


def _browser_name_of(user_data_dir: Path) -> str:
    for known in chrome_user_data_dirs():
        if known.path == user_data_dir:
            return known.browser_name
    return _UNKNOWN_BROWSER


def _text_or_none(value: Any) -> str | None:
    return value if isinstance(value, str) and value else None


def _profile(user_data_dir: Path, name: str, info: dict[str, Any], browser: str) -> LocalProfile:
    return LocalProfile(
        path=str(user_data_dir / name),
        browser_name=browser,
        profile_name=_text_or_none(info.get("name")) or name,
        account_email=_text_or_none(info.get("user_name")),
        directory_name=name,
        user_data_dir=str(user_data_dir),
    )


def profiles_in(user_data_dir: Path, browser_name: str) -> list[LocalProfile]:
    """The profiles of one user-data directory: those ``Local State`` names, and profile
    directories with ``Preferences`` it does not name yet (a profile Chrome just created)."""
    info_cache = _info_cache(read_local_state(user_data_dir))
    names = {name for name in info_cache if _is_profile_dir(user_data_dir / name)}
    try:
        entries = list(user_data_dir.iterdir())
    except OSError as exc:
        logger.warning("Cannot list Chrome user-data directory %s: %s", user_data_dir, exc)
        entries = []
    for entry in entries:
        if (
            _PROFILE_DIR.fullmatch(entry.name)
            and _is_profile_dir(entry)
            and (entry / PREFERENCES).is_file()
        ):
            names.add(entry.name)
    return [
        _profile(user_data_dir, name, info_cache.get(name, {}), browser_name)
        for name in sorted(names, key=_directory_order)
    ]


def discover_local_profiles() -> list[LocalProfile]:
    """Every Chrome profile in the standard user-data directories, channel by channel."""
    profiles: list[LocalProfile] = []
    for user_data in chrome_user_data_dirs():
        profiles.extend(profiles_in(user_data.path, user_data.browser_name))
    return profiles


def chrome_user_data_root_for_profile(path: str | os.PathLike[str]) -> Path | None:
    """The user-data directory that holds the profile directory ``path``: its parent, when
    that has a ``Local State`` file; none otherwise."""
    parent = Path(path).parent
    return parent if (parent / LOCAL_STATE).is_file() else None


def local_profile_at(path: str | os.PathLike[str]) -> LocalProfile | None:
    """The profile whose directory is ``path``, described from its user-data directory; none
    when ``path`` is not a profile directory."""
    directory = Path(path)
    if not _is_profile_dir(directory):
        return None
    root = chrome_user_data_root_for_profile(directory)
    if root is None:
        return _profile(directory.parent, directory.name, {}, _UNKNOWN_BROWSER)
    info = _info_cache(read_local_state(root)).get(directory.name, {})
    return _profile(root, directory.name, info, _browser_name_of(root))


def _lock_owner(user_data_dir: Path) -> tuple[str, int] | None:
    try:
        target = os.readlink(user_data_dir / SINGLETON_LOCK)
    except OSError:
        return None
    host, _, pid = target.rpartition("-")
    return (host, int(pid)) if host and pid.isdigit() else None


def chrome_is_running_in(user_data_dir: str | os.PathLike[str]) -> bool:
    """Whether a Chrome runs with this user-data directory.

    A lock taken on another host (a shared home directory) counts as running: its process
    cannot be checked from here.
    """
    owner = _lock_owner(Path(user_data_dir))
    if owner is None:
        return False
    host, pid = owner
    return host != socket.gethostname() or pid_exists(pid)


def chrome_profile_import_has_conflict(
    user_data_root: str | os.PathLike[str], profile_dir_name: str
) -> tuple[bool, list[str], list[str]]:
    """(Chrome runs in ``user_data_root``, the profiles it has open, those of them other than
    ``profile_dir_name``). Open profiles are directory names, as Chrome records them."""
    if not chrome_is_running_in(user_data_root):
        return False, [], []
    active = _profile_section(read_local_state(Path(user_data_root))).get("last_active_profiles")
    active_names = (
        [name for name in active if isinstance(name, str) and _is_plain_folder_name(name)]
        if isinstance(active, list)
        else []
    )
    return True, active_names, [name for name in active_names if name != profile_dir_name]


def is_chrome_profile_locked(path: str | os.PathLike[str]) -> bool:
    """Whether a running Chrome holds the profile directory ``path`` (through its user-data
    directory, which Chrome locks as a whole)."""
    root = chrome_user_data_root_for_profile(path) or Path(path).parent
    return chrome_is_running_in(root)
