"""Several real processes write one registry at once: nothing is lost, nobody sees a lock error."""

from __future__ import annotations

import json
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.registry import Registry
from tide_loom_cli.registry_migration import LEGACY_IMPORT, SERVER_IMPORT

_WORKER = Path(__file__).with_name("registry_worker.py")
_WAIT = 120


@pytest.fixture
def run_workers(tmp_path):
    """Start writer processes together; fail on any non-zero exit; kill leftovers at the end."""
    started: list[subprocess.Popen] = []

    def run(job: str, path: Path, *, workers: int, count: int) -> None:
        go = tmp_path / f"go-{job}"
        for index in range(workers):
            command = [
                sys.executable,
                str(_WORKER),
                job,
                str(path),
                str(go),
                str(index),
                str(count),
            ]
            started.append(
                subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            )
        go.touch()
        for process in started:
            _, stderr = process.communicate(timeout=_WAIT)
            assert process.returncode == 0, stderr
            assert "locked" not in stderr

    yield run
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()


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
