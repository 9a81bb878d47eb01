"""Several real processes write one registry at once: nothing is lost, nobody sees a lock error."""

from __future__ import annotations

import json
import sqlite3
from pathlib import Path

import pytest
from support.workers import worker_runs
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.registry import Registry
from tide_loom_cli.registry_migration import LEGACY_IMPORT, SERVER_IMPORT

_WORKER = Path(__file__).with_name("registry_worker.py")


@pytest.fixture
def run_workers(tmp_path):
    """`run_workers(job, path, workers=, count=)`: start writer processes together and wait for
    them; fails on any non-zero exit or lock error a writer reports; kills leftovers at the end."""
    with worker_runs(_WORKER, tmp_path) as run:

        def run_writers(job: str, path: Path, *, workers: int, count: int) -> None:
            for stderr in run(job, path, workers=workers, count=count):
                assert "locked" not in stderr

        yield run_writers


def _rollback_journal_registry(path: Path) -> None:
    """A registry of ours whose file is not in WAL mode yet, as an older build left it."""
    Registry(registry_path=path).list_browsers()
    with sqlite3.connect(path) as conn:
        conn.execute("PRAGMA journal_mode=DELETE")
    conn.close()


@pytest.mark.parametrize("prepare", [lambda path: None, _rollback_journal_registry])
def test_concurrent_creates_and_updates_all_land(run_workers, tmp_path, prepare):
    path = tmp_path / "registry.db"
    prepare(path)
    run_workers("create", path, workers=6, count=30)
    registry = Registry(registry_path=path)
    browsers = registry.list_browsers()
    assert len(browsers) == 180
    assert len({b.id for b in browsers}) == 180
    assert all(b.desc == f"desc {b.name}" for b in browsers)
    assert registry.delete_stale_profiles(set()) == 180


def test_concurrent_writers_of_one_browser_keep_each_others_fields(run_workers, tmp_path):
    path = tmp_path / "registry.db"
    Registry(registry_path=path).create_browser(
        type="stealth", name="n", remote_browser_id="shared"
    )
    run_workers("field", path, workers=4, count=40)
    shared = Registry(registry_path=path).get_browser("shared")
    assert (shared.name, shared.desc, shared.mode, shared.dynamic_proxy) == (
        "name-39",
        "desc-39",
        "mode-39",
        "dynamic_proxy-39",
    )


def test_concurrent_first_runs_migrate_once(run_workers, tide_loom_home):
    for browser_id in ("old-1", "old-2"):
        record = tide_loom_home / "browsers" / browser_id / "browser_record.json"
        record.parent.mkdir(parents=True)
        record.write_text(json.dumps({"name": browser_id, "type": "chrome"}))
    path = registry_path()
    run_workers("migrate", path, workers=6, count=1)
    registry = Registry(registry_path=path)
    assert sorted(b.id for b in registry.list_browsers()) == ["old-1", "old-2", "srv-1"]
    assert registry.has_import(LEGACY_IMPORT) and registry.has_import(SERVER_IMPORT)
