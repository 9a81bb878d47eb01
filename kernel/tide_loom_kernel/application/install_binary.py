"""Downloading and installing kernel, gateway and relay-client binaries.

``InstallBinaryService`` downloads, in the binary's turn, into the file ``kept_downloads`` keeps
under ``downloads/`` (going on from what an earlier download left there), or finds the binary
installed by the fetcher it waited for; ``install_binary_file`` unpacks it (a zip or tar
archive, or a bare executable) into a staging directory next to ``binaries/<type>/<version>``,
records the executable in ``install.json`` (the completion marker the resolver requires) and,
for a kernel, writes the integrity marker. The staging directory then takes the final name in
one rename, so a resolver never sees half an installation, and an interrupted install leaves
only staging leftovers that later installs sweep.
A sound installation of the version already in place is kept: browsers may run from it.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import secrets
import shutil
import time
from collections.abc import Iterable
from functools import partial
from pathlib import Path

from pydantic import BaseModel

from tide_loom_kernel.application.kept_downloads import (
    check_download_url,
    download_turn_async,
    fetch_kept,
    kept_download,
)
from tide_loom_kernel.application.kernel_integrity import (
    verify_kernel_integrity,
    write_integrity_marker,
)
from tide_loom_kernel.application.unpack_download import InstallError, unpack_download
from tide_loom_kernel.config import KERNEL_ROOT_ENV
from tide_loom_kernel.domain.enums import Phase
from tide_loom_kernel.domain.error_codes import ErrorCode
from tide_loom_kernel.domain.result import ErrorInfo, OperationResult, ResultMeta
from tide_loom_kernel.infrastructure.api.http_client import ApiError, url_for_log
from tide_loom_kernel.infrastructure.api.http_logging import keep_library_request_log_off
from tide_loom_kernel.infrastructure.binary.executable_format import executable_problem
from tide_loom_kernel.infrastructure.binary.noexec import noexec_mount_point
from tide_loom_kernel.infrastructure.binary.resolver import (
    EXECUTABLE_NAMES,
    INSTALL_MANIFEST,
    check_binary_type,
    installed_executable,
    read_install_manifest,
)
from tide_loom_kernel.infrastructure.runtime.file_lock import take_lock_waiting
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text, ensure_private_dir
from tide_loom_kernel.infrastructure.runtime.lock_holder import LockHolder
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.user_warnings import warn_user

logger = logging.getLogger(__name__)
keep_library_request_log_off()

_STAGING_PREFIX = ".staging-"
_RETIRED_PREFIX = ".retired-"
# Leftovers of an install that died are swept once they are this old (seconds): younger ones may
# belong to an install running right now.
_STALE_AFTER = 3600.0

# A download ends when it stops making progress (``kept_downloads``), never at a fixed total: a
# start offers each missing binary to the daemon's cache first, whose download goes on past its
# wait, and the installer then waits for that download rather than starting another.


class InstalledBinary(BaseModel):
    binary_type: str
    version: str
    path: str


def _find_executable(root: Path, binary_type: str) -> Path:
    names = EXECUTABLE_NAMES[binary_type]
    files = sorted(
        (p for p in root.rglob("*") if p.is_file() and not p.is_symlink()),
        key=lambda p: (len(p.relative_to(root).parts), p.as_posix()),
    )
    for name in names:
        for path in files:
            if path.name in (name, f"{name}.exe"):
                return path
    if len(files) == 1:
        return files[0]
    raise InstallError(f"no {binary_type} executable found (looked for {', '.join(names)})")


def _sweep_stale(directory: Path, *, prefixes: tuple[str, ...]) -> None:
    try:
        entries = list(directory.iterdir())
    except OSError:
        return
    cutoff = time.time() - _STALE_AFTER
    for entry in entries:
        name = entry.name
        if not name.startswith(prefixes):
            continue
        try:
            if entry.lstat().st_mtime > cutoff:
                continue
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()
        except OSError:
            logger.debug("Could not sweep an install leftover", extra={"path": str(entry)})


# How long an install waits for another one of the same version to move its tree into place
# (seconds): a check of the tree there, two renames and removing the replaced tree take far
# less, unless that install is hung.
INSTALL_LOCK_WAIT = 120.0


def _move_into_place(staging: Path, final_dir: Path, binary_type: str) -> bool:
    """Rename ``staging`` to ``final_dir``; false when a sound installation is there already.

    Installs of one version, in this process or another, take their turn here: retiring the
    old tree and renaming the new one in must not interleave with another install's.
    """
    locks = final_dir.parent.parent / ".install-locks"
    lock_path = locks / f"{final_dir.parent.name}-{final_dir.name}.lock"

    def held_too_long(holder: LockHolder) -> InstallError:
        return InstallError(
            f"another install of {binary_type} {final_dir.name} ({holder.named()}) has held its "
            f"install lock {lock_path} for more than {INSTALL_LOCK_WAIT:g} seconds; let it "
            "finish or end it, then try again"
        )

    descriptor = take_lock_waiting(
        lock_path,
        timeout=INSTALL_LOCK_WAIT,
        what="the binary install lock",
        doing=f"installing {binary_type} {final_dir.name}",
        held_too_long=held_too_long,
    )
    try:
        return _replace_tree(staging, final_dir, binary_type)
    finally:
        os.close(descriptor)


def _warn_if_programs_cannot_run(paths: RuntimePaths, folder: Path) -> None:
    # The install itself succeeds there; only the look-up after it finds nothing to run, and
    # says no more than that the binary is not available.
    mount = noexec_mount_point(folder)
    if mount is not None:
        warn_user(
            logger,
            f'Programs cannot run from the tide-loom kernel folder "{paths.root}": the file '
            f'system mounted at "{mount}" is mounted noexec. Set {KERNEL_ROOT_ENV} to a folder '
            "on a file system that lets programs run.",
        )


def _sound_installation(install_dir: Path, binary_type: str) -> bool:
    executable = installed_executable(install_dir)
    if executable is None or executable_problem(executable) is not None:
        return False
    return binary_type != "kernel" or verify_kernel_integrity(install_dir)[0]


def _replace_tree(staging: Path, final_dir: Path, binary_type: str) -> bool:
    retired = None
    if _sound_installation(final_dir, binary_type):
        # Browsers may be starting or running from it: a version is not swapped under them.
        return False
    if final_dir.exists():
        # Rename the old installation away first: a directory cannot be renamed over a
        # non-empty one, and deleting it in place would leave a half tree visible.
        retired = final_dir.parent / f"{_RETIRED_PREFIX}{final_dir.name}-{secrets.token_hex(4)}"
        try:
            os.rename(final_dir, retired)
        except FileNotFoundError:
            retired = None
    try:
        os.rename(staging, final_dir)
    except OSError:
        if final_dir.is_dir() and (final_dir / INSTALL_MANIFEST).is_file():
            return False
        raise
    finally:
        if retired is not None:
            shutil.rmtree(retired, ignore_errors=True)
    return True


def install_binary_file(
    paths: RuntimePaths,
    binary_type: str,
    version: str,
    source: str | os.PathLike[str],
    *,
    source_url: str | None = None,
) -> Path:
    """Install ``source`` as ``binary_type`` ``version``; returns the installed executable.

    An existing sound installation of the same version is kept, an incomplete or damaged one
    replaced. Raises ``InstallError`` (or an
    ``OSError``) when the file cannot be installed.
    """
    check_binary_type(binary_type)
    if not version:
        raise InstallError("cannot install a binary without a version")
    final_dir = paths.binary_dir(binary_type, version)
    ensure_private_dir(final_dir.parent)
    _sweep_stale(final_dir.parent, prefixes=(_STAGING_PREFIX, _RETIRED_PREFIX))
    staging = final_dir.parent / f"{_STAGING_PREFIX}{final_dir.name}-{secrets.token_hex(4)}"
    staging.mkdir(mode=0o755)
    try:
        unpack_download(Path(source), staging, binary_type)
        executable = _find_executable(staging, binary_type)
        problem = executable_problem(executable)
        if problem is not None:
            relative = executable.relative_to(staging).as_posix()
            raise InstallError(f"the {binary_type} executable {relative} is {problem}")
        executable.chmod(executable.stat().st_mode | 0o755)
        manifest = {
            "binary_type": binary_type,
            "version": version,
            "executable": executable.relative_to(staging).as_posix(),
            "source_url": url_for_log(source_url) if source_url else None,
            "installed_at": int(time.time()),
        }
        atomic_write_text(staging / INSTALL_MANIFEST, json.dumps(manifest, indent=1), mode=0o644)
        if binary_type == "kernel":
            write_integrity_marker(staging)
        _warn_if_programs_cannot_run(paths, staging)
        if not _move_into_place(staging, final_dir, binary_type):
            # An earlier install of the same version is in place; its tree is as good as ours.
            shutil.rmtree(staging, ignore_errors=True)
            installed = read_install_manifest(final_dir) or {}
            return final_dir / str(installed.get("executable") or manifest["executable"])
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return final_dir / manifest["executable"]


def _failure_text(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


class ProgressTracker:
    """Download progress of the binaries of one install pass, reported to the log."""

    def __init__(self, binary_types: Iterable[str]) -> None:
        self._progress: dict[str, dict[str, int | bool | None]] = {
            t: {"downloaded": 0, "total": None, "done": False, "ok": None} for t in binary_types
        }
        self._started = time.perf_counter()
        self.finished = False

    def update(self, binary_type: str, downloaded: int, total: int | None) -> None:
        entry = self._progress.setdefault(
            binary_type, {"downloaded": 0, "total": None, "done": False, "ok": None}
        )
        entry["downloaded"] = downloaded
        entry["total"] = total

    def complete(self, binary_type: str, ok: bool) -> None:
        entry = self._progress.setdefault(
            binary_type, {"downloaded": 0, "total": None, "done": False, "ok": None}
        )
        entry["done"] = True
        entry["ok"] = ok

    def snapshot(self) -> dict[str, dict[str, int | bool | None]]:
        return {t: dict(entry) for t, entry in self._progress.items()}

    def finish(self) -> None:
        self.finished = True
        logger.info(
            "Binary install pass finished",
            extra={
                "install_progress": self.snapshot(),
                "elapsed_ms": round((time.perf_counter() - self._started) * 1000.0, 3),
            },
        )


class InstallBinaryService:
    """Downloads a binary over HTTP(S) and installs it under the runtime root.

    ``execute`` never raises for a failed install (cancellation aside): it returns a failed
    ``OperationResult`` with DOWNLOAD_FAILED and the reason as the error's message.
    """

    def __init__(self, paths: RuntimePaths) -> None:
        self._paths = paths

    async def execute(
        self,
        url: str,
        binary_type: str,
        version: str | None = None,
        tracker: ProgressTracker | None = None,
    ) -> OperationResult[InstalledBinary]:
        try:
            check_binary_type(binary_type)
            if not version:
                raise InstallError(f"no version given for {binary_type}")
            self._paths.binary_dir(binary_type, version)  # refuses a version unfit for a path
            executable = await self._download_and_install(url, binary_type, version, tracker)
        except Exception as exc:
            if tracker is not None:
                tracker.complete(binary_type, False)
            message = _failure_text(exc)
            expected = isinstance(exc, (ApiError, OSError, ValueError, InstallError))
            logger.warning(
                "Binary install failed",
                extra={
                    "binary_type": binary_type,
                    "version": version,
                    "url": url_for_log(str(url)),
                    "error": message,
                },
                exc_info=not expected,
            )
            return OperationResult(
                success=False,
                error=ErrorInfo(
                    error_code=ErrorCode.DOWNLOAD_FAILED.value,
                    name=ErrorCode.DOWNLOAD_FAILED.name,
                    phase=Phase.DOWNLOAD_BINARY.value,
                    message=message,
                    retryable=True,
                    next_action="retry",
                ),
                meta=ResultMeta(timestamp_ms=int(time.time() * 1000)),
            )
        if tracker is not None:
            tracker.complete(binary_type, True)
        return OperationResult(
            success=True,
            data=InstalledBinary(binary_type=binary_type, version=version, path=str(executable)),
            meta=ResultMeta(timestamp_ms=int(time.time() * 1000)),
        )

    async def _download_and_install(
        self, url: str, binary_type: str, version: str, tracker: ProgressTracker | None
    ) -> Path:
        """In the binary's turn: the installation another fetcher made while this one waited,
        else the download (going on from a kept one) installed."""
        check_download_url(url)
        kept = kept_download(self._paths, binary_type, version)
        async with download_turn_async(kept, doing=f"downloading {kept.label}"):
            final_dir = self._paths.binary_dir(binary_type, version)
            if await asyncio.to_thread(_sound_installation, final_dir, binary_type):
                executable = installed_executable(final_dir)
                if executable is not None:
                    return executable
            progress = None if tracker is None else partial(tracker.update, binary_type)
            await fetch_kept(kept, url, progress=progress)
            try:
                return await asyncio.to_thread(
                    install_binary_file, self._paths, binary_type, version, kept.path,
                    source_url=url,
                )  # fmt: skip
            finally:
                kept.discard()
