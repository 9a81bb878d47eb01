"""Browser folders that no browser uses: what earlier builds left, and copies nothing names.

A browser keeps its profile in its managed folder (``browser_profile_dir``). Earlier builds ran
a stealth browser from the kernel's folder of its runtime (``<kernel>/browsers/rt-<hash>``),
imported into ``<kernel>/browsers/<id>/profile`` and left both after a delete. A browser's first
start on this build takes over the folder it ran from (or, never run, the one imported into),
and so does the registry's upgrade, once, for every browser.

The sweep (once at that upgrade, then with every sweep of import staging) removes the browser
folders under the root that nothing names: a managed folder whose id no registry record and no
create's import mark names (under that browser's operations lock, which every import holds), a
kernel runtime folder that no runtime record names (under the locks of the session records of
its runtime, which a session server holds while it records a start, before it makes folders).
An unfinished create's intent names no folder: a create makes one only once its record exists.
No link is followed below the root (not even a holder the imports follow: see ``_folders``), and
no folder is touched while its lock is held elsewhere.
"""

from __future__ import annotations

import contextlib
import json
import logging
import os
import re
import shutil
from collections.abc import Iterator
from pathlib import Path

from tide_loom_kernel.config import default_root_dir
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.process_util import same_process

from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock_now
from tide_loom_cli.command_daemon.paths import runtime_records_dir
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.queries import _runtime_server_stopped
from tide_loom_cli.conf.env import TIDELOOM_KERNEL_ROOT, environ
from tide_loom_cli.conf.paths import (
    browser_profile_dir,
    kernel_root_dir,
    profiles_dir,
    registry_path,
    root_dir,
)
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.file_locks import exclusive_file_lock_if_free
from tide_loom_cli.profile.private_files import make_private_dirs
from tide_loom_cli.profile.removal import remove_below, unfollowed_holder_line
from tide_loom_cli.registry import Registry
from tide_loom_cli.registry.errors import RegistryBrowserRunningError, RegistryInvalidParamError
from tide_loom_cli.registry.validation import plain_name

logger = logging.getLogger(__name__)

# The one-time job of the registry's upgrade, as its table of one-time imports records it.
UPGRADE = "browser-folders-in-one-place"

_RUNTIME_ID = re.compile(r"rt-([0-9a-f]{16})")


def kernel_paths() -> RuntimePaths:
    """The kernel's runtime root the session servers start browsers in (as the settings'
    ``kernel_config`` names it, without the server settings, which no folder needs)."""
    env = environ()
    root = default_root_dir(env) if env.get(TIDELOOM_KERNEL_ROOT) else kernel_root_dir()
    return RuntimePaths(root, create=False)


def stealth_key(browser_id: str) -> str:
    """The key of the (not private) stealth browser ``browser_id`` in the session records."""
    from tide_loom_cli.command_runner import _browser_key_from_open_params

    return _browser_key_from_open_params(
        browser_type=BrowserType.STEALTH, browser_id=browser_id, params={}, session_name="s"
    )


def _plain_folder(path: Path) -> bool:
    return path.is_dir() and not path.is_symlink()


def take_over_earlier_profile(browser_id: str, paths: RuntimePaths) -> Path | None:
    """Move into the managed folder of stealth browser ``browser_id`` the profile an earlier
    build kept for it in the kernel's root, unless the managed folder exists already; the folder
    moved, if any."""
    target = browser_profile_dir(browser_id)
    if os.path.lexists(target):
        return None
    runtime_id = state_store.runtime_id_for(stealth_key(browser_id))
    for base in (paths.browsers_dir / runtime_id, paths.browsers_dir / browser_id):
        earlier = base / "profile"
        if _plain_folder(base) and _plain_folder(earlier):
            make_private_dirs(target.parent)
            shutil.move(earlier, target)
            logger.info(
                "Moved the profile of browser %s from %s to %s", browser_id, earlier, target
            )
            return earlier
    return None


def take_over_unless_running(browser_id: str, paths: RuntimePaths) -> bool:
    """``take_over_earlier_profile`` unless a live session server may run the browser from its
    earlier folder, or ``profiles`` is a link not to follow (a delete would leave what was
    moved through it); whether it was free to. The caller holds the browser's operations
    lock."""
    if unfollowed_holder_line(profiles_dir()) is not None:
        return False
    record = state_store.load_browser_runtime_record(stealth_key(browser_id))
    if record is not None and not _runtime_server_stopped(record):
        return False
    take_over_earlier_profile(browser_id, paths)
    return True


def take_over_for_import(browser_id: str, *, locked: bool) -> None:
    """Before an import reads or writes stealth browser ``browser_id``'s profile, the profile an
    earlier build kept for it is taken over (the registry's upgrade may not have run yet): the
    target's under the lock the import holds (``locked``), a source's under its own lock when
    that is free (else the command that holds it takes it over)."""
    if locked:
        take_over_unless_running(browser_id, kernel_paths())
        return
    with contextlib.suppress(RegistryBrowserRunningError):
        with acquire_ops_lock_now(browser_id):
            take_over_unless_running(browser_id, kernel_paths())


def _stealth_ids(registry: Registry) -> list[str]:
    return [browser.id for browser in registry.list_browsers_by_type(BrowserType.STEALTH)]


def sweep_browser_folders() -> None:
    """The sweep of the browser folders nothing names; the first time, the registry's upgrade:
    every stealth browser takes over its earlier profile first. While one cannot (an import
    holds its lock, or a live session server may run it from there) neither that nor the sweep
    is done: the next command tries again."""
    path = registry_path()
    if not path.exists():
        return
    registry = Registry(registry_path=path)
    paths = kernel_paths()
    if registry.has_import(UPGRADE):
        sweep_unnamed_folders(registry, paths)
        return
    whole = True
    for browser_id in _stealth_ids(registry):
        try:
            with acquire_ops_lock_now(browser_id):
                whole = take_over_unless_running(browser_id, paths) and whole
        except RegistryBrowserRunningError:
            whole = False
    if whole and sweep_unnamed_folders(registry, paths):
        registry.import_browsers(UPGRADE, [])


def sweep_unnamed_folders(registry: Registry, paths: RuntimePaths) -> bool:
    """Remove the browser folders under the root that nothing names (see the module's text);
    whether every one could be looked at (none was held by another command)."""
    whole = True
    for folder in _folders(profiles_dir()):
        whole = _sweep_managed(registry, folder) and whole
    for holder in (paths.browsers_dir, paths.runtime_dir / "browsers"):
        for folder in _folders(holder):
            whole = _sweep_runtime(paths, folder) and whole
    return whole


def _folders(holder: Path) -> list[Path]:
    """The folders in ``holder``, not its links nor its staging folders (dot names); none
    when ``holder`` is a link: the folder it leads to is the user's choice (a disk's top, say),
    where a folder nothing names may be the user's own. Deletes and undos still remove a
    browser's own folder there by name (see ``removal``)."""
    if holder.is_symlink():
        return []
    try:
        entries = list(os.scandir(holder))
    except (FileNotFoundError, NotADirectoryError):
        return []
    return [
        Path(entry.path)
        for entry in entries
        if not entry.name.startswith(".") and entry.is_dir(follow_symlinks=False)
    ]


def _remove(root: Path, folder: Path) -> None:
    try:
        if remove_below(root, folder):
            logger.info("Removed %s: no browser uses it", folder)
    except OSError as exc:
        logger.warning("Could not remove %s, which no browser uses: %s", folder, exc)


def _sweep_managed(registry: Registry, folder: Path) -> bool:
    try:
        browser_id = plain_name(folder.name)
    except RegistryInvalidParamError:
        return True  # no browser's: no id is such a name
    try:
        with acquire_ops_lock_now(browser_id):
            if not registry.names_browser(browser_id):
                _remove(root_dir(), folder)
    except RegistryBrowserRunningError:
        return False
    return True


@contextlib.contextmanager
def _session_records_held(runtime_id: str) -> Iterator[bool]:
    """Hold the locks of the session records whose runtime is ``runtime_id``: true when every
    one was free."""
    match = _RUNTIME_ID.fullmatch(runtime_id)
    records = runtime_records_dir()
    locks = sorted(records.glob(f"{match.group(1)}*.lock")) if match and records.is_dir() else []
    with contextlib.ExitStack() as held:
        yield all(held.enter_context(exclusive_file_lock_if_free(lock)) for lock in locks)


def _named_by_session_record(runtime_id: str) -> bool | None:
    """Whether a session record of runtime ``runtime_id`` names a live session server: none
    when no record names the runtime."""
    match = _RUNTIME_ID.fullmatch(runtime_id)
    records = runtime_records_dir()
    if match is None or not records.is_dir():
        return None
    named: bool | None = None
    for path in records.glob(f"{match.group(1)}*.json"):
        with contextlib.suppress(OSError, ValueError, AttributeError):  # a damaged one names none
            record = json.loads(path.read_text(encoding="utf-8"))
            if record.get("runtime_id") == runtime_id:
                server = record.get("server_pid"), record.get("server_started")
                named = bool(named) or _server_alive(*server)
    return named


def _server_alive(pid: object, started: object) -> bool:
    """Whether the recorded session server may still live: with a start time, while that
    process runs; without one (nothing proves the pid is another's), while the pid does."""
    if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0:
        return False
    if isinstance(started, str) and started:
        return same_process(pid, started)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def _sweep_runtime(paths: RuntimePaths, folder: Path) -> bool:
    runtime_id = folder.name
    with _session_records_held(runtime_id) as free:
        if not free:
            return False
        # A session server's start names its runtime in its session record first: once that
        # server has died, no start uses the folders (a private run's among them), and the next
        # open of that browser in that session ends what it left and starts afresh.
        named = _named_by_session_record(runtime_id)
        if named is None:
            named = (paths.records_dir / f"{runtime_id}.json").exists()
        if not named:
            _remove(paths.root, folder)
    return True
