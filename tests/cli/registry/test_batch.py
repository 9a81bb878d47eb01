"""A batch of registry calls: one connection and one transaction for many calls in a row (the
stealth sync writes a page of server browsers that way), with the outcome of each call what it
would be on its own; and the values a registry cannot hold, refused one by one."""

from __future__ import annotations

import itertools
import sqlite3
import threading

import pytest
from tide_loom_cli.registry import (
    Registry,
    RegistryBrowserNotFoundError,
    RegistryInvalidParamError,
)
from tide_loom_cli.registry import store as store_module


@pytest.fixture
def registry(tmp_path):
    return Registry(registry_path=tmp_path / "registry.db")


def sync(registry, browser_id, **overrides):
    fields = dict(
        browser_id=browser_id, name=browser_id, desc="", mode="normal", proxy_type=2,
        dynamic_proxy=None, custom_proxy=None, static_proxy_id=None, api_key_hash="h",
    )  # fmt: skip
    registry.sync_browser_from_server(**(fields | overrides))


def ids(registry):
    return sorted(b.id for b in registry.list_browsers_by_type("stealth"))


def test_a_batch_opens_the_file_once_and_commits_when_it_ends(registry, monkeypatch):
    opened = []
    connect = sqlite3.connect
    monkeypatch.setattr(sqlite3, "connect", lambda *a, **k: opened.append(a) or connect(*a, **k))
    sync(registry, "first")  # the file exists from here on
    opened.clear()
    other = Registry(registry_path=registry.registry_path)
    with registry.batch():
        for n in range(20):
            sync(registry, f"b{n}")
        registry.update_browser("b0", dynamic_proxy="us", proxy_type=0)
        assert registry.get_browser("b0").dynamic_proxy == "us"  # its own writes, seen
        assert len(opened) == 1
        assert ids(other) == ["first"]  # not committed yet
    assert len(ids(other)) == 21


@pytest.mark.parametrize(
    "failing",
    [
        lambda registry: registry.update_browser("missing", proxy_type=0),
        lambda registry: sync(registry, "odd", name="caf\udce9"),
        lambda registry: sync(registry, "odd", static_proxy_id=2**64),
        lambda registry: registry.update_browser("kept", static_proxy_id=2**63),
    ],
    ids=["unknown id", "not UTF-8", "beyond 64 bits", "update beyond 64 bits"],
)
def test_a_failing_call_changes_nothing_and_the_others_stand(registry, failing):
    sync(registry, "kept", static_proxy_id=7)
    with registry.batch():
        sync(registry, "before")
        with pytest.raises((RegistryBrowserNotFoundError, RegistryInvalidParamError)):
            failing(registry)
        sync(registry, "after")
    assert ids(registry) == ["after", "before", "kept"]
    assert registry.get_browser("kept").static_proxy_id == 7


def test_what_was_written_before_a_block_fails_stays(registry):
    with pytest.raises(KeyError), registry.batch():
        sync(registry, "written")
        raise KeyError("the caller's own failure")
    assert ids(registry) == ["written"]


def test_a_nested_batch_joins_the_outer_one(registry):
    other = Registry(registry_path=registry.registry_path)
    with registry.batch():
        with registry.batch():
            sync(registry, "inner")
        assert ids(other) == []
    assert ids(other) == ["inner"]


def test_another_thread_writes_on_its_own_once_the_batch_is_done(registry):
    sync(registry, "first")
    done = []
    with registry.batch():
        sync(registry, "in batch")
        writer = threading.Thread(target=lambda: done.append(sync(registry, "other thread")))
        writer.start()
        writer.join(0.2)
        assert writer.is_alive()  # it waits for the batch's write lock
    writer.join()
    assert done == [None]
    assert ids(registry) == ["first", "in batch", "other thread"]


def test_an_update_to_the_values_held_leaves_the_record_alone(registry, monkeypatch):
    ticks = itertools.count(1_000_000)
    monkeypatch.setattr(store_module, "_now_ms", lambda: next(ticks))
    sync(registry, "same")
    before = registry.get_browser("same")
    assert registry.update_browser("same", proxy_type=2) == before
    assert registry.update_browser("same", proxy_type=0).updated_at_ms > before.updated_at_ms


def test_an_import_leaves_out_only_the_rows_it_cannot_hold(registry):
    rows = [
        {"id": "good", "name": "good", "type": "stealth", "source": "server"},
        {"id": "odd name", "name": "caf\udce9", "type": "stealth", "source": "server"},
        {"id": "odd id", "name": "x", "type": "stealth", "source": "server",
         "static_proxy_id": 2**70},
        {"id": "../escape", "name": "x", "type": "stealth", "source": "server"},
        {"id": "also good", "name": "fine", "type": "stealth", "source": "server"},
    ]  # fmt: skip
    assert registry.import_browsers("seed", rows) == 2
    assert ids(registry) == ["also good", "good"]
