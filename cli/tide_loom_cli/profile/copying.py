"""Copying a profile's cookies and local storage into a staging directory, counting them.

A source is a profile folder (a Chrome profile of this machine) or a browser's folder, which is a
Chromium user-data directory with its profile in ``Default``. The copy is laid out as a browser's
folder, where the browser the host starts reads it: ``Default/Cookies``, ``Default/Local
Storage``. The cookie database is copied with SQLite's backup, so a copy is consistent even while
Chrome writes to the source; the local-storage tree is copied file by file. Nothing of the source
is changed, and symbolic links in it are never followed (they are skipped with a warning).
"""

from __future__ import annotations

import os
import re
import sqlite3
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath

from tide_loom_cli.full_disk import is_full_disk
from tide_loom_cli.profile.private_files import (
    copy_private_file,
    create_private_file,
    make_private_dirs,
)
from tide_loom_cli.registry.errors import RegistryProfileImportFailedError

# The profile a Chromium user-data directory opens with, and what it reads there.
PROFILE = PurePosixPath("Default")
COOKIES = PROFILE / "Cookies"
LOCAL_STORAGE = PROFILE / "Local Storage"
# SQLite's files beside a database: a journal left there would be played into another database.
COOKIE_COMPANIONS = tuple(COOKIES.with_name(COOKIES.name + s) for s in ("-journal", "-wal", "-shm"))
# Where a profile folder keeps its cookie database: Chromium on Linux, and builds that moved it.
_SOURCE_COOKIES = (PurePosixPath("Cookies"), PurePosixPath("Network/Cookies"))
_SOURCE_LOCAL_STORAGE = PurePosixPath("Local Storage")
# Local storage keeps one "META:<origin>" key per origin (LevelDB); old Chrome versions kept one
# "<scheme>_<host>_<port>.localstorage" database per origin instead.
_META_ORIGIN = re.compile(rb"META:([a-z][a-z0-9+.-]*://[!-.0-~]+)")
_LEGACY_SUFFIX = ".localstorage"


@dataclass
class CopyReport:
    cookies_count: int = 0
    ls_domains_count: int = 0
    files_copied: int = 0
    dirs_copied: int = 0
    warnings: list[str] = field(default_factory=list)


def _regular_file(path: Path) -> bool:
    return path.is_file() and not path.is_symlink()


def _read_only_connection(database: Path) -> sqlite3.Connection:
    return sqlite3.connect(f"{database.absolute().as_uri()}?mode=ro", uri=True)


def copy_cookie_database(source: Path, staged: Path) -> int:
    """Copy one cookie database to ``staged``; returns how many cookies it holds."""
    make_private_dirs(staged.parent)
    create_private_file(staged)  # SQLite fills the empty file and keeps its mode
    try:
        reader = _read_only_connection(source)
        try:
            (count,) = reader.execute("SELECT count(*) FROM cookies").fetchone()
            writer = sqlite3.connect(staged)
            try:
                reader.backup(writer)
            finally:
                writer.close()
        finally:
            reader.close()
    except sqlite3.Error as exc:
        if is_full_disk(exc, staged):
            raise  # the copy's disk, not the source, is at fault: the transfer says so
        raise RegistryProfileImportFailedError(
            f"The cookie database {source} of the source profile cannot be read ({exc}). Close "
            "the browser that uses that profile and run the command again."
        ) from exc
    return int(count)


def copy_tree(source: Path, staged: Path, report: CopyReport, shown: PurePosixPath) -> None:
    """Copy the directory ``source`` to ``staged``: directories and regular files only."""
    make_private_dirs(staged)
    report.dirs_copied += 1
    with os.scandir(source) as entries:
        for entry in sorted(entries, key=lambda e: e.name):
            name = shown / entry.name
            if entry.is_symlink():
                report.warnings.append(f"Skipped {name}: it is a symbolic link.")
            elif entry.is_dir(follow_symlinks=False):
                copy_tree(Path(entry.path), staged / entry.name, report, name)
            elif entry.is_file(follow_symlinks=False):
                copy_private_file(entry.path, staged / entry.name)
                report.files_copied += 1
            else:
                report.warnings.append(f"Skipped {name}: it is not a regular file.")


def local_storage_origins(directory: Path) -> set[str]:
    """The origins whose local storage the tree ``directory`` holds."""
    origins: set[str] = set()
    for folder, _, files in os.walk(directory):
        for name in files:
            path = Path(folder) / name
            if path.is_symlink():
                continue
            if name.endswith(_LEGACY_SUFFIX):
                origins.add(name[: -len(_LEGACY_SUFFIX)])
                continue
            origins.update(m.decode("ascii") for m in _META_ORIGIN.findall(path.read_bytes()))
    return origins


def _plain_folder(path: Path) -> bool:
    return path.is_dir() and not path.is_symlink()


def source_profile_folder(source: Path) -> Path:
    """The profile folder of ``source``: its ``Default`` when it is a user-data directory (a
    browser's folder), else ``source`` itself."""
    default = source / PROFILE
    return default if _plain_folder(default) else source


def source_cookie_database(profile: Path) -> Path | None:
    """The cookie database of the profile folder ``profile``; where two are left (a build that
    moved it), the one written last, which the browser used."""
    found = [
        profile / relative for relative in _SOURCE_COOKIES if _regular_file(profile / relative)
    ]
    return max(found, key=lambda path: path.stat().st_mtime_ns, default=None)


def stage_profile_data(source: Path, stage: Path) -> CopyReport:
    """Copy ``source``'s cookie database and local storage into ``stage``, laid out as a
    browser's folder; what was copied."""
    report = CopyReport()
    profile = source_profile_folder(source)
    database = source_cookie_database(profile)
    if database is not None:
        report.cookies_count = copy_cookie_database(database, stage / COOKIES)
        report.files_copied += 1
    storage = profile / _SOURCE_LOCAL_STORAGE
    if _plain_folder(storage):
        copy_tree(storage, stage / LOCAL_STORAGE, report, _SOURCE_LOCAL_STORAGE)
        report.ls_domains_count = len(local_storage_origins(stage / LOCAL_STORAGE))
    if report.files_copied == 0:
        report.warnings.append("The source profile holds no cookies and no local storage.")
    return report
