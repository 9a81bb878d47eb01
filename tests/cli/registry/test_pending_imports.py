"""Browsers recorded before their profile import finished: handed out for undoing once their
creating process is gone, to one caller only, and never while it still runs, wherever it runs:
the creator holds the browser's owner lock, and only a lock that can be taken counts as gone."""

from __future__ import annotations

import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest
from tide_loom_cli.registry import Registry, RegistryBrowserRunningError

CREATE_AND_DIE = """
import sys
from tide_loom_cli.registry import Registry
record = Registry(registry_path=sys.argv[1]).create_browser(
    type="chrome", name="half", source_profile="local_x", import_pending=True
)
print(record.id)
"""
# Creates like CREATE_AND_DIE, then works on until its input ends.
CREATE_AND_WORK = CREATE_AND_DIE + "sys.stdout.flush()\nsys.stdin.read()\n"
# Claims what it can, says which, then holds it until its input ends.
CLAIM_AND_HOLD = """
import sys
from tide_loom_cli.registry import Registry
claimed = Registry(registry_path=sys.argv[1]).claim_interrupted_imports()
print(" ".join(b.id for b in claimed), flush=True)
sys.stdin.read()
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


_FOLDER_TABLES = ("released_folders", "kept_folders")


@pytest.mark.parametrize(
    ("version", "tables_after_it"), [(1, ("pending_imports", "pending_creates", *_FOLDER_TABLES)),
                                     (2, ("pending_creates", *_FOLDER_TABLES))]
)  # fmt: skip
def test_a_registry_of_an_earlier_version_is_upgraded(path, version, tables_after_it):
    Registry(registry_path=path).create_browser(type="chrome", name="kept")
    with sqlite3.connect(path) as conn:
        for table in tables_after_it:
            conn.execute(f"DROP TABLE {table}")
        conn.execute(f"PRAGMA user_version = {version}")
    conn.close()
    registry = Registry(registry_path=path)
    assert [b.name for b in registry.list_browsers()] == ["kept"]
    registry.create_browser(type="chrome", name="new", import_pending=True)
    assert registry.claim_interrupted_imports() == []
    intent = registry.begin_create(name="on its way")
    assert registry.claim_interrupted_creates() == []
    registry.abandon_create(intent)


@pytest.mark.parametrize(("settles_in_seconds", "unsettled"), [(600, True), (0, False)])
def test_a_create_left_for_the_next_command_says_whether_the_server_may_still_act(
    path, settles_in_seconds, unsettled
):
    registry = Registry(registry_path=path)
    intent = registry.begin_create(name="slow", settles_in_seconds=settles_in_seconds)
    registry.release_claim(intent)  # its creator gave up waiting
    [claimed] = registry.claim_interrupted_creates()
    assert claimed["intent_id"] == intent
    assert registry.create_window(intent).state().open == unsettled
    registry.abandon_create(intent)


def owner_lock_files(path: Path) -> list[Path]:
    owners = path.with_name(f"{path.name}-owners")
    return sorted(owners.iterdir()) if owners.exists() else []


@pytest.fixture
def python_processes():
    """`start(program, path)`: a Python process running ``program`` on the registry at ``path``,
    its input and output piped; each one is ended (its input closed) and reaped at the end."""
    started: list[subprocess.Popen] = []

    def start(program: str, path: Path) -> subprocess.Popen:
        process = subprocess.Popen(
            [sys.executable, "-c", program, str(path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )  # fmt: skip
        started.append(process)
        return process

    yield start
    for process in started:
        process.stdin.close()
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()


def mark_owner(path: Path, owner: str) -> None:
    conn = sqlite3.connect(path)
    with conn:
        conn.execute("UPDATE pending_imports SET owner = ?", (owner,))
    conn.close()


def test_a_creator_whose_process_is_not_seen_here_is_left_alone(path, python_processes):
    creator = python_processes(CREATE_AND_WORK, path)
    browser_id = creator.stdout.readline().strip()
    # As a creator in another container or on another machine records itself: a process id
    # that means nothing here.
    mark_owner(path, "elsewhere:1")
    registry = Registry(registry_path=path)
    assert registry.claim_interrupted_imports() == []
    with pytest.raises(RegistryBrowserRunningError, match=f'Browser "{browser_id}" is busy'):
        registry.claim_interrupted_import(browser_id)
    creator.stdin.close()
    creator.wait(timeout=60)
    claimed = registry.claim_interrupted_import(browser_id)
    assert claimed.id == browser_id


def test_of_several_claimers_at_once_one_gets_the_browser(path, create_and_die, python_processes):
    browser_id = create_and_die(True)
    claimers = [python_processes(CLAIM_AND_HOLD, path) for _ in range(4)]
    claims = [claimer.stdout.readline().split() for claimer in claimers]
    assert sorted(claims) == [[], [], [], [browser_id]]


def test_finished_and_undone_creates_leave_no_lock_behind(path):
    registry = Registry(registry_path=path)
    finished = registry.create_browser(type="chrome", name="done", import_pending=True)
    undone = registry.create_browser(type="chrome", name="undone", import_pending=True)
    assert len(owner_lock_files(path)) == 2
    registry.finish_import(finished.id)
    registry.delete_browser(undone.id)
    assert owner_lock_files(path) == []
    assert registry.claim_interrupted_import(finished.id) is None
    assert registry.get_browser(finished.id) == finished
