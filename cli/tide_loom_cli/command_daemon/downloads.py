"""The command daemon's download cache of kernel binaries.

A binary is downloaded once per resource id (binary type and version) into the cache directory
and installed from there into a kernel runtime root; later requests for the same resource are
served from the cache. A download becomes an entry only once it has installed: one that fails
or is cut short, in the download or the install, leaves none for later calls to take. Calls
block (the kernel runs them in a worker thread) for at most the wait they are given; the
download itself runs aside and goes on while it makes progress, and one cut short is kept for
the next to go on from (``kept_downloads``).
"""

from __future__ import annotations

import _thread
import contextvars
import errno
import hashlib
import json
import logging
import os
import re
import shutil
import stat
import threading
import time
import uuid
from dataclasses import dataclass, replace
from pathlib import Path

from tide_loom_kernel.application.install_binary import install_binary_file
from tide_loom_kernel.application.kept_downloads import (
    DownloadStalledError,
    KeptDownload,
    amount,
    check_download_url,
    download_turn,
    fetch_kept,
    kept_download,
)
from tide_loom_kernel.infrastructure.api.http_client import url_for_log
from tide_loom_kernel.infrastructure.api.http_logging import keep_library_request_log_off
from tide_loom_kernel.infrastructure.runtime.files import (
    UnsafeDirectoryError,
    atomic_write_text,
    ensure_private_dir,
    trusted_dir_problem,
)
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

from tide_loom_cli.conf.env import environ
from tide_loom_cli.exchange_runner import run_to_end

logger = logging.getLogger(__name__)
keep_library_request_log_off()

CACHE_DIR_ENV = "TIDE_LOOM_DOWNLOAD_CACHE_DIR"

_CHUNK_SIZE = 1 << 16


@dataclass
class DownloadTaskRecord:
    """Outcome of one task: ``status`` of the download, ``install_status`` of the install.

    ``status``: "pending", "success" (downloaded now), "cache-hit", "failed" or "timeout" (it
    stalled, or the caller's wait ended while it goes on).
    ``install_status``: "pending", "installed", "failed" or "skipped" (nothing to install).
    """

    task_id: str
    resource_id: str
    binary_type: str
    version: str
    status: str = "pending"
    install_status: str = "pending"
    error: str | None = None
    install_error: str | None = None
    cache_path: str | None = None
    installed_path: str | None = None
    bytes_downloaded: int = 0


@dataclass
class _Download:
    """One resource's download and install, run aside: it goes on once its callers stop
    waiting, and publishes its entry when it has installed."""

    record: DownloadTaskRecord
    kept: KeptDownload
    done: threading.Event


# The downloads going on, by resource id and runtime root: a later caller waits for the same one.
_running: dict[tuple[str, str], _Download] = {}
_running_guard = threading.Lock()


def cache_dir_for(root_dir: str | os.PathLike[str]) -> Path:
    configured = environ().get(CACHE_DIR_ENV)
    return Path(configured) if configured else Path(root_dir) / "download-cache"


def _failure_text(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


def _cache_key(resource_id: str) -> str:
    readable = re.sub(r"[^A-Za-z0-9._-]", "_", resource_id)[:64]
    digest = hashlib.sha256(resource_id.encode("utf-8")).hexdigest()[:12]
    return f"{readable}-{digest}"


def _sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for chunk in iter(lambda: handle.read(_CHUNK_SIZE), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _trusted_cache_dir(cache_dir: Path) -> Path:
    """The cache folder, resolved, when it is the user's own; else ``UnsafeDirectoryError``: the
    binaries it holds are installed and run."""
    resolved = Path(os.path.realpath(cache_dir))
    problem = trusted_dir_problem(resolved)
    if problem is not None:
        raise UnsafeDirectoryError(
            f'The download cache "{resolved}" {problem}, so others could plant the programs it '
            f"holds. Set {CACHE_DIR_ENV} to a folder of your own that only you can write to."
        )
    return resolved


def _is_own_file(path: Path) -> bool:
    info = path.lstat()
    return stat.S_ISREG(info.st_mode) and info.st_uid == os.getuid()


def _cached_entry_valid(data_file: Path, meta_file: Path) -> bool:
    try:
        if not (_is_own_file(data_file) and _is_own_file(meta_file)):
            return False  # planted by someone else
        meta = json.loads(meta_file.read_bytes())
        return (
            isinstance(meta, dict)
            and data_file.stat().st_size == meta.get("size")
            and _sha256_of(data_file) == meta.get("sha256")
        )
    except (OSError, ValueError):
        return False


def _drop_cached_entry(data_file: Path, meta_file: Path) -> None:
    for path in (meta_file, data_file):
        try:
            path.unlink(missing_ok=True)
        except OSError:
            logger.warning("Could not remove a cache entry", extra={"path": str(path)})


def _install(record: DownloadTaskRecord, package: Path, url: str, root_dir: str) -> bool:
    """Install ``package`` as the record's binary; the record says how it went."""
    try:
        installed = install_binary_file(
            RuntimePaths(root_dir), record.binary_type, record.version, package, source_url=url
        )
    except Exception as exc:  # the record carries every install failure
        record.install_status = "failed"
        record.install_error = _failure_text(exc)
        return False
    record.install_status = "installed"
    record.installed_path = str(installed)
    return True


def _move_into_cache(package: Path, data_file: Path) -> None:
    """``package`` renamed to ``data_file``; copied there first when the cache lies on another
    file system, so that ``data_file`` is never seen half written."""
    try:
        os.replace(package, data_file)
        return
    except OSError as exc:
        if exc.errno != errno.EXDEV:
            raise
    copy = data_file.with_name(f".{data_file.name}.{uuid.uuid4().hex[:8]}.part")
    try:
        shutil.copyfile(package, copy)
        os.replace(copy, data_file)
    finally:
        copy.unlink(missing_ok=True)


def _publish(package: Path, data_file: Path, meta_file: Path, meta: dict[str, object]) -> None:
    """Make the installed download the cache's entry. The metadata goes first: a package without
    it is no entry, so one cut short here is dropped, never taken."""
    try:
        atomic_write_text(meta_file, json.dumps(meta) + "\n")
        _move_into_cache(package, data_file)
    except OSError:
        # The install stands; only the next caller downloads again.
        logger.warning("Could not keep a download in the cache", extra={"path": str(data_file)})
        _drop_cached_entry(data_file, meta_file)


def _download_and_install(
    record: DownloadTaskRecord, url: str, kept: KeptDownload, data_file: Path, meta_file: Path,
    root_dir: str,
) -> None:  # fmt: skip
    """Download (going on from what is kept), install from it, and only then make it the cache's
    entry: a download that fails, or an install that fails or is cut short, leaves no entry."""
    try:
        check_download_url(url)
        size = run_to_end(fetch_kept(kept, url))
    except DownloadStalledError as exc:
        record.status, record.install_status, record.error = "timeout", "skipped", str(exc)
        return
    except Exception as exc:  # the record carries every download failure
        record.status, record.install_status = "failed", "skipped"
        record.error = _failure_text(exc)
        return
    record.status, record.bytes_downloaded = "success", size
    try:
        if _install(record, kept.path, url, root_dir):
            meta = {"url": url_for_log(url), "size": size, "sha256": _sha256_of(kept.path)}
            _publish(kept.path, data_file, meta_file, meta)
    finally:
        kept.discard()


def _run(download: _Download, url: str, root_dir: str, data_file: Path, meta_file: Path) -> None:
    """The download's work, in its binary's turn: the entry when it is sound, else a download."""
    record, kept = download.record, download.kept
    try:
        with download_turn(kept, doing=f"downloading {kept.label} into the download cache"):
            if _cached_entry_valid(data_file, meta_file):
                record.status = "cache-hit"
                if not _install(record, data_file, url, root_dir):
                    # An entry that cannot be installed is of no use to the next caller either.
                    _drop_cached_entry(data_file, meta_file)
            else:
                _drop_cached_entry(data_file, meta_file)
                _download_and_install(record, url, kept, data_file, meta_file, root_dir)
    except DownloadStalledError as exc:  # another fetcher's download stopped making progress
        record.status, record.install_status, record.error = "timeout", "skipped", str(exc)
    except Exception as exc:  # run aside: the record is all there is to report to
        logger.warning("A download for the cache failed", exc_info=True)
        if record.status == "pending":
            record.status, record.install_status = "failed", "skipped"
        elif record.install_status == "pending":
            record.install_status = "failed"
        record.error = record.error or _failure_text(exc)
    finally:
        with _running_guard:
            _running.pop((record.resource_id, root_dir), None)
        download.done.set()


def _download_running(
    record: DownloadTaskRecord, url: str, root_dir: str, data_file: Path, meta_file: Path
) -> _Download:
    """The download of the record's resource going on, begun here when there is none."""
    key = (record.resource_id, root_dir)
    kept = kept_download(RuntimePaths(root_dir), record.binary_type, record.version)
    with _running_guard:
        download = _running.get(key)
        if download is not None:
            return download
        download = _Download(record=replace(record), kept=kept, done=threading.Event())
        _running[key] = download
    # In the caller's context: the download reads the variables in force for it (an open's view).
    context = contextvars.copy_context()
    threading.Thread(
        target=context.run,
        args=(_run, download, url, root_dir, data_file, meta_file),
        name=f"tide-loom-download:{record.resource_id}",
        daemon=True,
    ).start()
    return download


def ensure_download_task_installed(
    *,
    resource_id: str,
    url: str,
    binary_type: str,
    version: str,
    root_dir: str,
    timeout_seconds: float,
) -> DownloadTaskRecord:
    """Download (or take from the cache) and install one binary into the runtime at ``root_dir``.

    Never raises for a failed download or install: the record says what happened. Waits at
    most about ``timeout_seconds``; a download still making progress then goes on aside, and
    installs and publishes its entry when it completes (a later call, or the kernel's installer,
    waits for it rather than downloading again).
    """
    record = DownloadTaskRecord(
        task_id=uuid.uuid4().hex, resource_id=resource_id, binary_type=binary_type, version=version
    )
    try:
        cache_dir = _trusted_cache_dir(ensure_private_dir(cache_dir_for(root_dir)))
    except UnsafeDirectoryError as exc:
        logger.warning("%s", exc)
        record.status, record.install_status, record.error = "failed", "skipped", str(exc)
        return record
    key = _cache_key(resource_id)
    data_file = cache_dir / f"{key}.bin"
    meta_file = cache_dir / f"{key}.json"
    record.cache_path = str(data_file)

    try:
        download = _download_running(record, url, root_dir, data_file, meta_file)
    except Exception as exc:  # the runtime root cannot hold downloads: the record says why
        record.status, record.install_status, record.error = "failed", "skipped", str(exc)
        return record
    if download.done.wait(max(0.0, timeout_seconds)):
        return replace(download.record, task_id=record.task_id)
    record.status, record.install_status = "timeout", "skipped"
    record.error = (
        f"the download of {download.kept.label} goes on in the background "
        f"({amount(download.kept.arrived())} so far) and installs once complete"
    )
    return record


# -- package check ahead of opens -------------------------------------------------------------

# A download still busy with an entry has written it within this many seconds.
_SETTLED_AFTER_SECONDS = 600.0
# The entries the last check found sound, by name: [size, mtime_ns]. Not an entry itself.
_VERIFIED_NAME = ".verified-entries"
_package_check_started = False
_package_check_guard = threading.Lock()


def trigger_package_prefetch_once() -> bool:
    """Start the cache's package check in the background, once per process; never waits.

    The check drops the cached packages that no longer match their recorded size and checksum,
    and partial downloads left by interrupted runs, so the starts that follow download such a
    package afresh instead of failing to install it. When every entry is as the last check left
    it (or it holds nothing), no thread is started. Returns whether this call started the check.
    """
    global _package_check_started
    with _package_check_guard:
        if _package_check_started:
            return False
        _package_check_started = True
    # Found here, from the variables in force for the caller (an open's are the daemon's own):
    # the thread below reads the process's, which a forwarded command may have laid over them.
    try:
        cache_dir = _cache_dir()
    except Exception:  # the check, begun here, has nobody to report to but the log
        logger.warning("The package cache check failed", exc_info=True)
        return True
    try:
        unchanged = _entries_as_verified(cache_dir)
    except Exception:  # the check itself reports what is wrong
        unchanged = False
    if unchanged:
        return False
    # The bare thread primitive: threading.Thread.start would wait until the new thread runs,
    # and the open that triggers the check waits for this call.
    _thread.start_new_thread(_check_packages, (cache_dir,))
    return True


def _cache_dir() -> Path:
    configured = environ().get(CACHE_DIR_ENV)
    if configured:
        return Path(configured)  # no need to read the settings for the runtime root
    from tide_loom_kernel.config import KernelSettings

    from tide_loom_cli.conf.settings import get_settings

    return cache_dir_for(
        KernelSettings.from_config(get_settings().kernel_config()).resolved_root_dir()
    )


def _entry_states(cache_dir: Path) -> dict[str, list[int]]:
    """Every entry of the cache (the record of verified ones aside): name -> [size, mtime_ns]."""
    try:
        entries = list(os.scandir(cache_dir))
    except FileNotFoundError:
        return {}
    states = {}
    for entry in entries:
        if entry.name == _VERIFIED_NAME:
            continue
        try:
            info = entry.stat(follow_symlinks=False)
        except FileNotFoundError:
            continue
        states[entry.name] = [info.st_size, info.st_mtime_ns]
    return states


def _entries_as_verified(cache_dir: Path) -> bool:
    """Whether the cache holds nothing, or nothing the last check did not find sound."""
    states = _entry_states(cache_dir)
    if not states:
        return True
    try:
        verified = json.loads((cache_dir / _VERIFIED_NAME).read_bytes())
    except (OSError, ValueError):
        return False
    return states == verified


def _check_packages(cache_dir: Path) -> None:
    try:
        cache_dir = _trusted_cache_dir(cache_dir)
    except UnsafeDirectoryError as exc:  # its one line says it all; refused by design
        logger.warning("%s", exc)
        return
    try:
        sound: set[str] = set()
        removed = sweep_package_cache(
            cache_dir, settled_before=time.time() - _SETTLED_AFTER_SECONDS, sound=sound
        )
        _record_verified(cache_dir, sound)
    except Exception:  # a background check has nobody to report to but the log
        logger.warning("The package cache check failed", exc_info=True)
        return
    if removed:
        logger.info("Dropped %d damaged files from the package cache", removed)


def _record_verified(cache_dir: Path, sound: set[str]) -> None:
    """Note the entries as they are now when every one is a sound package or its metadata (one
    downloaded since the sweep, which the sweep leaves alone, checked here), so that the next
    process need not check them again."""
    states = _entry_states(cache_dir)
    for name in states.keys() - sound:
        package = cache_dir / name
        meta = package.with_suffix(".json")
        if package.suffix == ".bin" and _cached_entry_valid(package, meta):
            sound.update((name, meta.name))
    if states and states.keys() <= sound:
        atomic_write_text(cache_dir / _VERIFIED_NAME, json.dumps(states))


def sweep_package_cache(
    cache_dir: Path, *, settled_before: float, sound: set[str] | None = None
) -> int:
    """Drop damaged entries, stray metadata and partial downloads of ``cache_dir`` last written
    before ``settled_before`` (epoch seconds); returns how many files went. The names of the
    packages found sound, with their metadata, go into ``sound`` when it is given."""
    removed = 0
    try:
        paths = list(cache_dir.iterdir())
    except FileNotFoundError:
        return 0
    for path in paths:
        try:
            if path.stat().st_mtime >= settled_before:
                continue
        except FileNotFoundError:
            continue
        if path.name.startswith(".") and path.name.endswith(".part"):
            stale = [path]
        elif path.suffix == ".bin":
            meta = path.with_suffix(".json")
            stale = [] if _cached_entry_valid(path, meta) else [meta, path]
            if not stale and sound is not None:
                sound.update((path.name, meta.name))
        elif path.suffix == ".json" and not path.with_suffix(".bin").exists():
            stale = [path]
        else:
            continue
        for item in stale:
            try:
                item.unlink()
                removed += 1
            except FileNotFoundError:
                pass
            except OSError:
                logger.warning("Could not remove a cache entry", extra={"path": str(item)})
    return removed
