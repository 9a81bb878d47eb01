"""`tide-loom browser create --source-profile` run as its own process and caught while it imports:
the source's cookie database is held the way a writing Chrome holds it, so the import waits on
it, and the test stops or kills the create there."""

from __future__ import annotations

import contextlib
import os
import signal
import sqlite3
import subprocess
import time
from collections.abc import Callable, Iterator
from pathlib import Path

from support.chrome_layout import BROWSER_PROFILE
from support.command_line import CliOutcome, console_script
from tide_loom_cli import boot_clock
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.profile.sources import browser_profile_path
from tide_loom_cli.registry import Registry, RegistryBrowser

NAME = "seeded"
POLL_SECONDS = 0.01
MAX_POLLS = 6000


@contextlib.contextmanager
def cookies_held_by_another_program(profile: Path) -> Iterator[None]:
    """Keep the source's cookie database locked, so the import waits on it (for a few
    seconds, then gives up): the import is surely under way while the lock is held."""
    conn = sqlite3.connect(profile / "Network" / "Cookies", isolation_level=None)
    try:
        conn.execute("BEGIN EXCLUSIVE")
        yield
        conn.execute("ROLLBACK")
    finally:
        conn.close()


def _update_pending_creates(sql: str, parameters: tuple = ()) -> None:
    with contextlib.closing(sqlite3.connect(registry_path())) as conn, conn:
        conn.execute(f"UPDATE pending_creates SET {sql}", parameters)


def server_time_over() -> None:
    """The time in which the server may still act on the creates waiting for it has passed."""
    _update_pending_creates("started_boot_ms = started_boot_ms - settles_in_ms, "
                            "started_at_ms = started_at_ms - settles_in_ms")  # fmt: skip


def settles_in(seconds: float) -> None:
    """The time in which the server may still act on the creates waiting for it ends in
    ``seconds``."""
    moment = boot_clock.now()
    _update_pending_creates(
        "started_boot_ms = ? - settles_in_ms, started_at_ms = ? - settles_in_ms",
        (moment.boot_ms + int(seconds * 1000), moment.wall_ms + int(seconds * 1000)),
    )


def shift_create_times(*, boot_seconds: float, wall_seconds: float, rebooted: bool) -> None:
    """The moment each waiting create asked, as recorded, moved on the boot clock and on the
    wall clock (a wall clock set back an hour records an hour late by the other clock's
    account); ``rebooted``: recorded in another boot than this one."""
    _update_pending_creates(
        "started_boot_ms = started_boot_ms + ?, started_at_ms = started_at_ms + ?"
        + (", boot_id = 'an-earlier-boot'" if rebooted else ""),
        (int(boot_seconds * 1000), int(wall_seconds * 1000)),
    )


def pending_creates_settled() -> bool:
    """Whether the server can no longer act on any create waiting for it."""
    registry = Registry(registry_path=registry_path())
    with contextlib.closing(sqlite3.connect(registry_path())) as conn:
        intents = [row[0] for row in conn.execute("SELECT intent_id FROM pending_creates")]
    windows = [registry.create_window(intent) for intent in intents]
    return not any(window is not None and window.state().open for window in windows)


def pending_create_names() -> list[str]:
    """The names of the stealth creates still waiting for the server."""
    with contextlib.closing(sqlite3.connect(registry_path())) as conn:
        return [row[0] for row in conn.execute("SELECT name FROM pending_creates")]


def recorded(browser_type: str) -> RegistryBrowser | None:
    """The record of NAME once the create has written it, else none."""
    if not registry_path().exists():
        return None
    browsers = Registry(registry_path=registry_path()).list_browsers_by_type(browser_type)
    return next((b for b in browsers if b.name == NAME), None)


def staged_copies(browser_id: str, browser_type: str) -> list[Path]:
    """The copies an import staged beside the browser's profile directory."""
    profile = browser_profile_path(browser_id, browser_type)
    if not profile.parent.exists():
        return []
    return sorted(profile.parent.glob(f".{profile.name}.import-*"))


def import_leftovers(browser_id: str, browser_type: str) -> list[Path]:
    """The browser's profile directory and the copies staged beside it, where they exist."""
    profile = browser_profile_path(browser_id, browser_type)
    return [p for p in [profile, *staged_copies(browser_id, browser_type)] if p.exists()]


def copying(browser_id: str, browser_type: str) -> bool:
    """Whether an import into the browser copies: its staged cookie database has begun."""
    stages = staged_copies(browser_id, browser_type)
    return any((stage / BROWSER_PROFILE).is_dir() for stage in stages)


def start_import(started: list, target: str, profile_id: str) -> subprocess.Popen:
    """`browser import-profile` in the background, ended by `started_processes` if left."""
    process = subprocess.Popen(
        [str(console_script()), "browser", "import-profile", target, profile_id],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ),
    )  # fmt: skip
    started.append(process)
    return process


def wait_until(check: Callable[[], bool], process: subprocess.Popen) -> None:
    """Until ``check()`` holds, while ``process`` runs."""
    for _ in range(MAX_POLLS):
        if check() or process.poll() is not None:
            break
        time.sleep(POLL_SECONDS)
    assert check(), process.communicate()[1]


def caught_copying(process: subprocess.Popen, browser_type: str) -> RegistryBrowser:
    """The record of the create ``process`` once its import copies (the cookie database held)."""
    wait_until(lambda: (r := recorded(browser_type)) is not None and copying(r.id, browser_type),
               process)  # fmt: skip
    return recorded(browser_type)


def finished(process: subprocess.Popen) -> CliOutcome:
    """How the command ``process`` ended, once it has."""
    stdout, stderr = process.communicate(timeout=120)
    return CliOutcome(process.returncode, stdout.decode(), stderr.decode())


def kill_while_importing(process: subprocess.Popen, browser_type: str) -> RegistryBrowser:
    record = caught_copying(process, browser_type)
    process.send_signal(signal.SIGKILL)
    assert process.wait() == -signal.SIGKILL  # killed mid-import, not finished
    return record


@contextlib.contextmanager
def stopped(pid: int) -> Iterator[None]:
    """Process ``pid`` stopped (SIGSTOP) for the block: it holds its locks and waits for
    nothing."""
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)
