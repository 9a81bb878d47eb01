"""The download cache's package check ahead of opens: started once per process, in the
background, dropping only what is damaged and settled."""

from __future__ import annotations

import hashlib
import json
import os
import time

import pytest
from support.polling import eventually
from tide_loom_cli.command_daemon import downloads
from tide_loom_cli.command_daemon.downloads import sweep_package_cache


def _entry(cache, name, data=b"package", *, size=None, age=3600.0):
    data_file, meta_file = cache / f"{name}.bin", cache / f"{name}.json"
    data_file.write_bytes(data)
    meta = {"size": len(data) if size is None else size, "sha256": hashlib.sha256(data).hexdigest()}
    meta_file.write_text(json.dumps(meta))
    _age(data_file, age)
    return data_file, meta_file


def _age(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


def test_the_sweep_drops_only_settled_damage(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    good = _entry(cache, "good")
    _entry(cache, "damaged", size=1)
    busy = _entry(cache, "busy", size=1, age=0)
    partial = cache / ".x.bin.abcd1234.part"
    partial.write_bytes(b"half")
    _age(partial, 3600)
    stray = cache / "stray.json"
    stray.write_text("{}")
    _age(stray, 3600)

    removed = sweep_package_cache(cache, settled_before=time.time() - 600)

    assert removed == 4
    assert sorted(p.name for p in cache.iterdir()) == sorted(p.name for p in (*good, *busy))
    assert sweep_package_cache(tmp_path / "missing", settled_before=time.time()) == 0


async def test_the_check_starts_once_and_runs_in_the_background(monkeypatch, tmp_path):
    monkeypatch.setattr(downloads, "_package_check_started", False)
    cache = tmp_path / "cache"
    cache.mkdir()
    monkeypatch.setenv("TIDE_LOOM_DOWNLOAD_CACHE_DIR", str(cache))
    damaged = _entry(cache, "damaged", size=1)

    assert downloads.trigger_package_prefetch_once() is True
    assert downloads.trigger_package_prefetch_once() is False

    await eventually(lambda: not any(p.exists() for p in damaged))


async def test_a_failing_check_is_logged(monkeypatch, log_records, tide_loom_home):
    monkeypatch.setattr(downloads, "_package_check_started", False)
    tide_loom_home.mkdir()
    (tide_loom_home / "settings.json").write_text("{broken")
    records = log_records("tide_loom_cli.command_daemon.downloads")

    assert downloads.trigger_package_prefetch_once() is True

    await eventually(lambda: records())
    assert [r.getMessage() for r in records()] == ["The package cache check failed"]


def _check_in_a_new_process(monkeypatch) -> bool:
    """What the trigger does in a process that has not checked yet, the check run to its end."""
    monkeypatch.setattr(downloads, "_package_check_started", False)
    return downloads.trigger_package_prefetch_once()


def test_a_cache_as_the_last_check_left_it_starts_no_check(monkeypatch, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    monkeypatch.setenv("TIDE_LOOM_DOWNLOAD_CACHE_DIR", str(cache))
    # The background check runs to its end before the trigger returns.
    monkeypatch.setattr(
        downloads._thread, "start_new_thread", lambda function, args: function(*args)
    )
    good = _entry(cache, "good")
    # Just downloaded: too recent for the sweep to judge, yet sound, so noted as such.
    fresh = _entry(cache, "fresh", age=0)
    partial = cache / ".x.bin.abcd1234.part"

    assert _check_in_a_new_process(monkeypatch) is True
    assert _check_in_a_new_process(monkeypatch) is False

    # A partial download appears: the next process checks again, and notes nothing while an
    # entry is not known to be sound.
    partial.write_bytes(b"half")
    assert _check_in_a_new_process(monkeypatch) is True
    assert _check_in_a_new_process(monkeypatch) is True
    partial.unlink()
    # A package changed in place is checked again, and dropped once it is settled.
    good[0].write_bytes(b"packagf")
    _age(good[0], 3600)
    assert _check_in_a_new_process(monkeypatch) is True
    assert not good[0].exists() and all(p.exists() for p in fresh)
    assert _check_in_a_new_process(monkeypatch) is False


@pytest.mark.parametrize("cache_made", [False, True], ids=["no cache", "empty cache"])
def test_an_empty_cache_starts_no_check(monkeypatch, tmp_path, cache_made):
    cache = tmp_path / "cache"
    if cache_made:
        cache.mkdir()
    monkeypatch.setenv("TIDE_LOOM_DOWNLOAD_CACHE_DIR", str(cache))
    monkeypatch.setattr(downloads, "_package_check_started", False)
    assert downloads.trigger_package_prefetch_once() is False
