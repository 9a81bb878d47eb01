"""Browsers recorded before their profile import finished: handed out for undoing once their
creating process is gone, to one caller only, and never while it still runs."""

from __future__ import annotations

import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest
from tide_loom_cli.registry import Registry

CREATE_AND_DIE = """
import sys
from tide_loom_cli.registry import Registry
record = Registry(registry_path=sys.argv[1]).create_browser(
    type="chrome", name="half", source_profile="local_x", import_pending=True
)
print(record.id)
"""


@pytest.fixture
def path(tmp_path):
    return tmp_path / "registry.db"


def ended(pid: int) -> bool:
    """Whether the process has ended; its parent may not have reaped it yet (a zombie)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat.rpartition(")")[2].split()[0] == "Z"


@pytest.fixture
def create_and_die(path):
    """`create_and_die(reaped)`: a process records a browser waiting for its import and ends
    without finishing it; unless `reaped`, it stays a zombie while the test looks."""
    started: list[subprocess.Popen] = []

    def run(reaped: bool) -> str:
        process = subprocess.Popen(
            [sys.executable, "-c", CREATE_AND_DIE, str(path)], stdout=subprocess.PIPE, text=True
        )
        started.append(process)
        browser_id = process.stdout.readline().strip()
        if reaped:
            process.wait(timeout=60)
        else:
            for _ in range(6000):
                if ended(process.pid):
                    break
                time.sleep(0.01)
        return browser_id

    yield run
    for process in started:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()


@pytest.mark.parametrize("reaped", [True, False], ids=["reaped", "zombie"])
def test_a_dead_creators_browser_is_claimed_by_one_caller(path, create_and_die, reaped):
    browser_id = create_and_die(reaped)
    registry = Registry(registry_path=path)
    [claimed] = registry.claim_interrupted_imports()
    assert (claimed.id, claimed.source_profile) == (browser_id, "local_x")
    assert registry.claim_interrupted_imports() == []  # ours now, and we are alive
    registry.delete_browser(browser_id)
    assert registry.claim_interrupted_imports() == []


def test_a_running_creators_browser_is_left_alone_and_finished(path):
    registry = Registry(registry_path=path)
    record = registry.create_browser(type="chrome", name="live", import_pending=True)
    assert registry.claim_interrupted_imports() == []
    registry.finish_import(record.id)
    assert registry.get_browser(record.id) == record
    assert registry.claim_interrupted_imports() == []


def test_a_registry_of_the_previous_version_is_upgraded(path):
    Registry(registry_path=path).create_browser(type="chrome", name="kept")
    with sqlite3.connect(path) as conn:
        conn.execute("DROP TABLE pending_imports")
        conn.execute("PRAGMA user_version = 1")
    conn.close()
    registry = Registry(registry_path=path)
    assert [b.name for b in registry.list_browsers()] == ["kept"]
    registry.create_browser(type="chrome", name="new", import_pending=True)
    assert registry.claim_interrupted_imports() == []
