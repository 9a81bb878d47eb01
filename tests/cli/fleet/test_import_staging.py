"""`browser import-profile` killed in the middle of its copy: what it staged is owner-only from
the start, and the next import next to it removes it, but never the staging folder of an import
that is still running."""

from __future__ import annotations

import asyncio
import contextlib
import os
import signal
import sqlite3
import stat
import subprocess
from pathlib import Path

from support.chrome_layout import BROWSER_PROFILE
from support.console_script import console_script, run_console_script
from support.polling import eventually
from tide_loom_cli.conf.paths import browser_profile_dir
from tide_loom_cli.enums import BrowserType

from .import_setup import COOKIES, browser, cookies_in, local_source


@contextlib.contextmanager
def database_held(path: Path):
    """Hold the cookie database the way a writing Chrome does: readers wait for it."""
    connection = sqlite3.connect(path, isolation_level=None)
    try:
        connection.execute("BEGIN EXCLUSIVE")
        yield
        connection.execute("ROLLBACK")
    finally:
        connection.close()


def start_import(target: str, profile_id: str) -> subprocess.Popen:
    return subprocess.Popen(
        [str(console_script()), "browser", "import-profile", target, profile_id],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ),
    )  # fmt: skip


def staging_folders() -> list[Path]:
    profiles = browser_profile_dir("any").parent
    if not profiles.exists():
        return []
    return sorted(p for p in profiles.iterdir() if ".import-" in p.name)


async def stuck_in_its_copy(process: subprocess.Popen) -> Path:
    """The staging folder of ``process`` once it copies the cookie database, which it cannot
    finish while the database is held; the process is stopped there (its wait pauses too)."""
    await eventually(lambda: any((s / BROWSER_PROFILE).is_dir() for s in staging_folders()))
    os.kill(process.pid, signal.SIGSTOP)
    [stage] = staging_folders()
    return stage


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


async def test_a_killed_import_leaves_nothing_readable_and_the_next_removes_it(fleet, chrome_home):
    profile_id, source = local_source(chrome_home)
    target = browser(BrowserType.CHROME, "target")
    with database_held(source / "Network" / "Cookies"):
        process = start_import(target, profile_id)
        try:
            stage = await stuck_in_its_copy(process)
            folders = [stage.parent, *(p for p in stage.rglob("*") if p.is_dir()), stage]
            files = [p for p in stage.rglob("*") if p.is_file()]
            assert {str(p): mode(p) for p in folders} == {str(p): 0o700 for p in folders}
            assert {str(p): mode(p) for p in files} == {str(p): 0o600 for p in files}
        finally:
            process.kill()
            process.communicate()
    assert staging_folders() == [stage]  # what a killed import leaves

    outcome = run_console_script("browser", "import-profile", target, profile_id)
    assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
    assert staging_folders() == []
    assert cookies_in(browser_profile_dir(target)) == sorted(COOKIES)


async def test_the_staging_of_a_running_import_is_kept(fleet, chrome_home):
    profile_id, source = local_source(chrome_home)
    other_id, _ = local_source(chrome_home, "Profile 1")
    first, second = browser(BrowserType.CHROME, "first"), browser(BrowserType.CHROME, "second")
    process = None
    try:
        with database_held(source / "Network" / "Cookies"):
            process = start_import(first, profile_id)
            stage = await stuck_in_its_copy(process)
            outcome = run_console_script("browser", "import-profile", second, other_id)
            assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
            assert staging_folders() == [stage]
            os.kill(process.pid, signal.SIGCONT)
        stdout, stderr = await asyncio.to_thread(process.communicate, timeout=60)
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0, stdout + stderr
    assert staging_folders() == []
    assert cookies_in(browser_profile_dir(first)) == sorted(COOKIES)
