"""Profile transfer: copying a source profile's cookies and local storage into a browser.

The data goes into the target browser's folder, the user-data directory the browser is started
with, laid out where a Chromium reads it (see ``copying``). It is staged next to the target
first and moved into place only when all of it was copied, so a failed transfer leaves the
target as it was; what it replaces goes into the staging folder, which is removed at the end
(or, after a killed import, by the next one: see ``staging``).
"""

from __future__ import annotations

import logging
import os
import shutil
import sqlite3
from pathlib import Path
from typing import Any

from tide_loom_cli.enums import BrowserType
from tide_loom_cli.full_disk import FULL_DISK_ADVICE, is_full_disk
from tide_loom_cli.profile.browser_folders import mark_browser_folder
from tide_loom_cli.profile.chrome_profiles import LOCAL_SOURCE, is_chrome_profile_locked
from tide_loom_cli.profile.copying import (
    COOKIE_COMPANIONS,
    COOKIES,
    LOCAL_STORAGE,
    CopyReport,
    stage_profile_data,
)
from tide_loom_cli.profile.private_files import make_private_dirs
from tide_loom_cli.profile.removal import (
    linked_part_below,
    managed_profile_path,
    unfollowed_holder_line,
)
from tide_loom_cli.profile.sources import ProfileSource, resolve_profile
from tide_loom_cli.profile.staging import staging_folder
from tide_loom_cli.registry import (
    RegistryBrowserRunningError,
    RegistryInvalidParamError,
    RegistryProfileImportFailedError,
    RegistryProfileSourceNotFoundError,
    RegistryUnsupportedTargetError,
)

__all__ = ["ProfileSource", "execute_transfer", "resolve_profile"]

logger = logging.getLogger(__name__)

CHANNELS = {BrowserType.CHROME: "chrome_profile", BrowserType.STEALTH: "stealth_profile"}


def _refuse_link(path: Path, browser_id: str) -> None:
    if path.is_symlink():
        raise RegistryProfileImportFailedError(
            f'{path} in the profile of browser "{browser_id}" is a symbolic link; tide-loom does '
            "not write through links. Remove the link and run the command again."
        )


def _target_dir(browser_id: str, browser_type: BrowserType, given: str | None) -> Path:
    if browser_type == BrowserType.CHROME_DIRECT:
        raise RegistryUnsupportedTargetError(
            "Cannot import into a chrome-direct browser. chrome-direct can only be used as a "
            "source profile."
        )
    root, target = managed_profile_path(browser_id, browser_type)
    if given is not None and Path(given) != target:
        raise RegistryInvalidParamError(
            f'{given} is not the profile directory of browser "{browser_id}" ({target}); '
            "tide-loom imports only into a browser's own profile directory."
        )
    # The browser's own folders are never links: a delete would not follow one to remove the
    # copy. The folder that holds every browser's may be one the user made (another disk), as
    # far as a delete follows it too.
    holder = root / target.relative_to(root).parts[0]
    refusal = unfollowed_holder_line(holder)
    if refusal is not None:
        raise RegistryProfileImportFailedError(refusal)
    _refuse_link(linked_part_below(holder, target) or target, browser_id)
    return target


def _check_chrome_lock(source: ProfileSource, allow_restart: bool, command: str | None) -> bool:
    """Whether Chrome holds a local source; refuses unless the user allowed going ahead."""
    if source.source_type != LOCAL_SOURCE or not is_chrome_profile_locked(source.path):
        return False
    if allow_restart:
        return True
    advice = f" To import while it runs, run: {command}" if command else ""
    raise RegistryBrowserRunningError(
        f"Chrome is running with the source profile {source.path}. Close Chrome and run the "
        f"command again.{advice}"
    )


# What a staged item replaces in the target: the cookie database goes with its journal files.
_REPLACED = {COOKIES: (COOKIES, *COOKIE_COMPANIONS), LOCAL_STORAGE: (LOCAL_STORAGE,)}


def _commit(stage: Path, target: Path, browser_id: str) -> None:
    """Move what was staged into ``target``, each item replacing what was there (which goes
    into the staging folder, to be removed with it)."""
    replaced = stage / ".replaced"
    for relative, replaces in _REPLACED.items():
        staged, final = stage / relative, target / relative
        if not staged.exists():
            continue
        make_private_dirs(final.parent)
        _refuse_link(final.parent, browser_id)
        for item in replaces:
            if os.path.lexists(target / item):
                aside = replaced / item
                make_private_dirs(aside.parent)
                (target / item).rename(aside)
        staged.rename(final)


def _copy_into(source_dir: Path, target: Path, browser_id: str) -> CopyReport:
    created = not target.exists()
    committing = False
    try:
        make_private_dirs(target)
        mark_browser_folder(target, browser_id)
        with staging_folder(target) as stage:
            report = stage_profile_data(source_dir, stage)
            committing = True
            _commit(stage, target, browser_id)
    except BaseException as exc:
        if created:
            shutil.rmtree(target, ignore_errors=True)
        if (
            not committing
            and isinstance(exc, (OSError, sqlite3.Error))
            and is_full_disk(exc, target)
        ):
            # The bare error read as a fault of the command, or of the source profile.
            raise RegistryProfileImportFailedError(
                f'The profile could not be copied into browser "{browser_id}" ({exc}); its '
                f"profile is as it was. {FULL_DISK_ADVICE}"
            ) from exc
        raise
    return report


def execute_transfer(
    *,
    source_profile: ProfileSource,
    target_browser_id: str,
    target_type: BrowserType | str,
    target_profile_dir: str | None = None,
    allow_restart_chrome: bool = False,
    restart_confirmation_command: str | None = None,
) -> dict[str, Any]:
    """Copy ``source_profile``'s cookies and local storage into browser ``target_browser_id``.

    Returns "channel" (which kind of profile received the data), "cookies_count",
    "ls_domains_count" (origins with local storage), "files_copied", "dirs_copied" and
    "warnings".
    """
    browser_type = BrowserType(target_type)
    target = _target_dir(target_browser_id, browser_type, target_profile_dir)
    source_dir = Path(source_profile.path)
    if not source_dir.is_dir():
        raise RegistryProfileSourceNotFoundError(
            f'Source profile "{source_profile.profile_id}" has no profile directory at '
            f"{source_dir}."
        )
    if source_dir.resolve() == target.resolve():
        raise RegistryInvalidParamError(
            f'Source profile "{source_profile.profile_id}" is the profile of browser '
            f'"{target_browser_id}" itself; choose another source profile.'
        )
    chrome_running = _check_chrome_lock(
        source_profile, allow_restart_chrome, restart_confirmation_command
    )
    report = _copy_into(source_dir, target, target_browser_id)
    if chrome_running:
        report.warnings.append(
            "Chrome was running with the source profile: a snapshot of its data was copied."
        )
    logger.info(
        "Imported profile %s into browser %s: %d cookies, %d local-storage origins",
        source_profile.profile_id,
        target_browser_id,
        report.cookies_count,
        report.ls_domains_count,
    )
    return {
        "channel": CHANNELS[browser_type],
        "cookies_count": report.cookies_count,
        "ls_domains_count": report.ls_domains_count,
        "files_copied": report.files_copied,
        "dirs_copied": report.dirs_copied,
        "warnings": report.warnings,
    }
