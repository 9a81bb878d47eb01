"""Browsers recorded before their profile import finished: handed out for undoing once their
creating process is gone, to one caller only, and never while it still runs."""

from __future__ import annotations

import sqlite3
import subprocess
import sys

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


def created_by_a_process_that_died(path) -> str:
    done = subprocess.run(
        [sys.executable, "-c", CREATE_AND_DIE, str(path)],
        capture_output=True, text=True, check=True, timeout=60,
    )  # fmt: skip
    return done.stdout.strip()


def test_a_dead_creators_browser_is_claimed_by_one_caller(path):
    browser_id = created_by_a_process_that_died(path)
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
