"""Browser folders that no browser uses: removed, each with a warning that names it.

A browser keeps its profile in its folder under ``profiles/``; a run of a private browser uses
folders of its own in the kernel's root (``browsers/<runtime id>``, ``runtime/browsers/<runtime
id>``). A delete removes a browser's folders; what a killed or failed one leaves, the sweep that
runs with every sweep of import staging removes, and only what the product can tell as its own
and as let go: a folder under ``profiles/`` that holds the product's mark naming it (see
``browser_folders``), that no registry record and no create's import mark names, and that the
registry recorded as let go by a delete or an undo (under that browser's operations lock, which
every import holds); a kernel folder named as a runtime id, which no runtime record names (under
the locks of the session records of its runtime, which a session server holds while it records a
start, before it makes folders). A marked folder that the registry neither names nor let go (it
was replaced, emptied or restored from an older copy) is kept, and said once, with how to remove
it by hand. Anything else there (a user's own folder, whatever its name) stays. No link is
followed below the root (not even a holder the imports follow: see ``_folders``), and no folder
is touched while its lock is held elsewhere.

The lock files a killed command left go with them, silently: an operations lock file of a
browser no record names, an owner lock file of registry work that is over (see
``remove_orphan_lock_files``).
"""

from __future__ import annotations

import contextlib
import json
import logging
import os
import re
import shlex
from collections.abc import Iterator
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.process_util import same_process

from tide_loom_cli.browser_liveness.ops_lock import (
    acquire_ops_lock_now,
    remove_orphan_ops_lock_files,
)
from tide_loom_cli.command_daemon.paths import runtime_records_dir
from tide_loom_cli.conf.paths import profiles_dir, registry_path, root_dir
from tide_loom_cli.file_locks import exclusive_file_lock_if_free
from tide_loom_cli.profile.browser_folders import is_marked_browser_folder
from tide_loom_cli.profile.kernel_root import kernel_paths
from tide_loom_cli.profile.removal import remove_below
from tide_loom_cli.registry import Registry
from tide_loom_cli.registry.errors import RegistryBrowserRunningError

logger = logging.getLogger(__name__)

_RUNTIME_ID = re.compile(r"rt-([0-9a-f]{16})")


def sweep_browser_folders(*, say_kept: bool = False) -> None:
    """Remove the browser folders no browser uses (see the module's text). ``say_kept``: a
    marked folder kept for want of proof is said, once; `browser list` says it, after its sync
    has brought the server's browsers back (before that, a stealth browser's own folder would
    be said in vain)."""
    path = registry_path()
    if not path.exists():
        return
    registry = Registry(registry_path=path)
    sweep_unnamed_folders(registry, kernel_paths(), say_kept=say_kept)
    remove_orphan_lock_files(registry)


def remove_orphan_lock_files(registry: Registry) -> None:
    """Remove the lock files that commands killed on their way out left (their records are gone,
    or their work over) and that no one holds: one pass, saying nothing, what it cannot remove
    left to the next (the folder sweep takes operations locks too: after it, the files it made
    for folders it kept go as well)."""
    try:
        remove_orphan_ops_lock_files(registry)
        registry.remove_orphan_owner_files()
    except Exception as exc:  # an unreadable registry proves nothing; the next sweep tries again
        logger.debug("Lock files of killed commands kept for the next sweep: %s", exc)


def sweep_unnamed_folders(
    registry: Registry, paths: RuntimePaths, *, say_kept: bool = False
) -> None:
    """Remove the browser folders under the root that nothing names (see the module's text);
    one held by another command is left to the next sweep, and one that cannot be looked at
    (said) to the user."""
    known = registry.folders.known()
    managed = _folders(profiles_dir())
    for folder in managed:
        with _going_on_past(folder):
            _sweep_managed(registry, folder, folder.name in known, say_kept)
    registry.folders.forget_all_but((folder.name for folder in managed), known)
    for holder in (paths.browsers_dir, paths.runtime_dir / "browsers"):
        for folder in _folders(holder):
            with _going_on_past(folder):
                _sweep_runtime(paths, folder)


@contextlib.contextmanager
def _going_on_past(folder: Path) -> Iterator[None]:
    """One folder's sweep: what goes wrong with it is said, and the sweep goes on."""
    try:
        yield
    except OSError as exc:
        logger.warning("Could not tell whether a browser still uses %s: %s", folder, exc)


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


def _remove(root: Path, folder: Path, whose: str) -> bool:
    """Whether ``folder`` is gone now."""
    try:
        if remove_below(root, folder):
            logger.warning("Removed %s: %s", folder, whose)
    except OSError as exc:
        logger.warning("Could not remove %s (%s): %s", folder, whose, exc)
        return False
    return True


def _sweep_managed(registry: Registry, folder: Path, known: bool, say_kept: bool) -> None:
    """``known``: the registry had a word on the folder beyond its records when the sweep began
    (let go, or kept and said); ``say_kept``: see ``sweep_browser_folders``."""
    if not is_marked_browser_folder(folder):
        return  # not a folder the product made: the user's own
    browser_id = folder.name
    with contextlib.suppress(RegistryBrowserRunningError):  # held: an import works in it
        with acquire_ops_lock_now(browser_id):
            if registry.names_browser(browser_id):
                if known:
                    registry.folders.forget(browser_id)  # named again: nothing let go
            elif registry.folders.released(browser_id):
                whose = f"the folder of browser {browser_id}, which no longer exists"
                if _remove(root_dir(), folder, whose):
                    registry.folders.forget(browser_id)
            elif say_kept and not known and registry.folders.note_kept(browser_id):
                _say_kept(folder, browser_id)


def _say_kept(folder: Path, browser_id: str) -> None:
    logger.warning(
        "Kept %s: it holds the profile of browser %s, which the browser registry neither names "
        "nor recorded as deleted (the registry may have been replaced, emptied or restored from "
        "an older copy), so nothing proves the browser was let go. This is said once; to remove "
        "the folder, run: rm -r %s",
        folder,
        browser_id,
        shlex.quote(str(folder)),
    )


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


def _sweep_runtime(paths: RuntimePaths, folder: Path) -> None:
    runtime_id = folder.name
    if _RUNTIME_ID.fullmatch(runtime_id) is None:
        return  # no runtime id names it: not a folder the product made
    with _session_records_held(runtime_id) as free:
        if not free:
            return
        # A session server's start names its runtime in its session record first: once that
        # server has died, no start uses the folders (a private run's among them), and the next
        # open of that browser in that session ends what it left and starts afresh.
        named = _named_by_session_record(runtime_id)
        if named is None:
            named = (paths.records_dir / f"{runtime_id}.json").exists()
        if not named:
            _remove(paths.root, folder, f"the folder of browser run {runtime_id}, which has ended")
