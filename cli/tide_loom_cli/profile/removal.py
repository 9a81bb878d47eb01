"""A browser's profile removed from disk without following links.

The tree is removed through folder descriptors: from the root down, each part of its path is
opened without following a link, and the tree is removed relative to the last folder, so a link
planted anywhere below the root leads nowhere else. The root is the user's own setting and may
be a link. So may the folder right below it that holds the browsers' folders (``profiles``,
the kernel's ``browsers``), by the one rule imports follow too: it is followed when it leads to
a folder of the user's own that nobody else can write to (kept on another disk), and neither
written nor removed through otherwise.
"""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import stat
from pathlib import Path
from typing import Any

from tide_loom_kernel.infrastructure.runtime.files import linked_folder_problem
from tide_loom_kernel.infrastructure.runtime.runtime_files import remove_kernel_log

from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.conf.paths import browser_profile_dir, root_dir
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.profile.kernel_root import kernel_paths
from tide_loom_cli.registry.validation import plain_name
from tide_loom_cli.session.browser_keys import profile_browser_key

_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC


class LinkedProfilePathError(OSError):
    """A part of a profile's path below its root is a link or no folder: nothing was removed."""


def _left_in_place(part: Path, target: Path) -> LinkedProfilePathError:
    return LinkedProfilePathError(
        f"{part} is a symbolic link or not a folder, so {target} was left in place"
    )


def _open_below(root: Path, parts: tuple[str, ...], target: Path) -> int | None:
    """A descriptor of the folder ``root/parts...``, each part opened without following a
    link; none when one is missing. ``LinkedProfilePathError`` for a link or a file."""
    fd = os.open(root, _FOLDER)
    try:
        for depth, part in enumerate(parts, start=1):
            follow = depth == 1 and followed_holder(root / part)
            try:
                below = os.open(part, _FOLDER | (0 if follow else os.O_NOFOLLOW), dir_fd=fd)
            except FileNotFoundError:
                os.close(fd)
                return None
            except OSError as exc:
                if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                    raise _left_in_place(root.joinpath(*parts[:depth]), target) from exc
                raise
            os.close(fd)
            fd = below
    except BaseException:
        with contextlib.suppress(OSError):
            os.close(fd)
        raise
    return fd


def followed_holder(holder: Path) -> bool:
    """Whether ``holder``, the folder below the root that holds browsers' folders, is a link to
    follow (see the module's text)."""
    return holder.is_symlink() and linked_folder_problem(holder) is None


def unfollowed_holder_line(holder: Path) -> str | None:
    """The one line that says why no profile is written through ``holder``, a link that is not
    followed (see the module's text); none when it is no link, or one to follow."""
    problem = linked_folder_problem(holder)
    if problem is None:
        return None
    return (
        f"{problem}; tide-loom keeps profiles only where others cannot change them. Point the "
        "link at a folder of your own that only you can write to, or remove it."
    )


def remove_below(root: Path, target: Path, *, empty_parent: bool = False) -> bool:
    """Remove the tree ``target``, a path below ``root``; whether there was one to remove.

    With ``empty_parent`` the folder that held it goes too when nothing else is left in it.
    """
    parts = target.relative_to(root).parts
    if not root.is_dir():
        return False
    fd = _open_below(root, parts[:-1], target)
    if fd is None:
        return False
    try:
        try:
            found = os.stat(parts[-1], dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            found = None
        if found is not None and not stat.S_ISDIR(found.st_mode):
            raise _left_in_place(target, target)
        if found is not None:
            shutil.rmtree(parts[-1], dir_fd=fd, onexc=_unless_gone)
    finally:
        os.close(fd)
    if empty_parent and len(parts) > 1:
        _remove_if_empty(root, target.parent)
    return found is not None


def _unless_gone(function: Any, path: str, error: BaseException) -> None:
    """An entry another process removed meanwhile (a list's sync dropping the same browser) is
    gone as wanted; any other failure stops the removal."""
    if not isinstance(error, FileNotFoundError):
        raise error


def _remove_if_empty(root: Path, folder: Path) -> None:
    parts = folder.relative_to(root).parts
    fd = _open_below(root, parts[:-1], folder)
    if fd is None:
        return
    try:
        with contextlib.suppress(OSError):
            os.rmdir(parts[-1], dir_fd=fd)  # refused when not empty, or not a folder
    finally:
        os.close(fd)


def managed_profile_path(browser_id: str, browser_type: Any) -> tuple[Path, Path] | None:
    """The root a managed browser's profile lies below and the profile's path: a Chrome or a
    stealth browser's managed folder (a session server starts a stealth browser from it). None
    for a chrome-direct browser, whose profile is the user's own."""
    name = plain_name(browser_id)
    if BrowserType(browser_type) in (BrowserType.STEALTH, BrowserType.CHROME):
        return root_dir(), browser_profile_dir(name)
    return None


def linked_part_below(root: Path, target: Path) -> Path | None:
    """The first part of ``target``'s path below ``root`` that is a link, if any."""
    part = root
    for name in target.relative_to(root).parts:
        part = part / name
        if part.is_symlink():
            return part
    return None


def remove_browser_profile(browser_id: str, browser_type: Any) -> bool:
    """Remove the profile a managed browser keeps (see ``managed_profile_path``), and a stealth
    browser's kernel log. A chrome-direct browser's profile stays. Whether one was removed;
    ``LinkedProfilePathError`` when a part of its path is a link."""
    found = managed_profile_path(browser_id, browser_type)
    if found is None:
        return False
    root, profile = found
    removed = remove_below(root, profile)
    if BrowserType(browser_type) is BrowserType.STEALTH:  # its kernel's log goes with it
        key = profile_browser_key(BrowserType.STEALTH, browser_id)
        remove_kernel_log(kernel_paths(), state_store.runtime_id_for(key))
    return removed
