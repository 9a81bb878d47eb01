"""The registry's operations on browsers and profiles."""

from __future__ import annotations

import itertools
import sqlite3

import pytest
from tide_loom_cli.enums import BrowserSource, BrowserType
from tide_loom_cli.registry import (
    Registry,
    RegistryBrowserNotFoundError,
    RegistryCorruptError,
    RegistryInvalidParamError,
)
from tide_loom_cli.registry import store as store_module


@pytest.fixture
def registry(tmp_path):
    return Registry(registry_path=tmp_path / "registry.db")


@pytest.fixture
def ticking_clock(monkeypatch):
    """A clock that moves one millisecond per reading, so every write gets its own time."""
    ticks = itertools.count(1_000_000)
    monkeypatch.setattr(store_module, "_now_ms", lambda: next(ticks))


def _sync(registry, browser_id="s1", **overrides):
    fields = dict(
        browser_id=browser_id,
        name="server name",
        desc="server desc",
        mode="normal",
        proxy_type=0,
        dynamic_proxy="us",
        custom_proxy=None,
        static_proxy_id=None,
        api_key_hash="h1",
    )
    registry.sync_browser_from_server(**(fields | overrides))


def test_created_browser_reads_back_everywhere(registry, tmp_path):
    created = registry.create_browser(
        type=BrowserType.STEALTH,
        name="shop",
        desc="",
        mode="private",
        proxy_type=1,
        custom_proxy="socks5://u:p@h:1080",
        static_proxy_id=None,
        confirm_before_use=True,
        source_profile="local_1",
        api_key_hash="h1",
    )
    assert created.type is BrowserType.STEALTH and created.source is BrowserSource.LOCAL
    assert (created.mode, created.proxy_type, created.confirm_before_use) == ("private", 1, True)
    assert created.created_at_ms == created.updated_at_ms
    reopened = Registry(registry_path=tmp_path / "registry.db")
    assert reopened.get_browser(created.id) == created
    assert reopened.list_browsers(api_key_hash="h1") == [created]
    assert reopened.list_browsers_by_type(BrowserType.STEALTH) == [created]
    assert reopened.list_browsers_by_type("chrome") == []
    assert "socks5" not in repr(created)  # the proxy URL (with credentials) stays out of repr


def test_outside_text_is_stored_literally(registry):
    hostile = "x'); DROP TABLE browsers; --"
    created = registry.create_browser(type="chrome", name=hostile, desc='"; DELETE FROM browsers')
    assert registry.get_browser(created.id).name == hostile
    assert registry.get_browser(hostile) is None
    assert len(registry.list_browsers()) == 1


@pytest.mark.parametrize(
    "api_key_hash, visible",
    [(None, {"no-key"}), ("h1", {"no-key", "key-1"}), ("h2", {"no-key", "key-2"})],
)
def test_listing_shows_the_current_key_and_keyless_browsers(registry, api_key_hash, visible):
    for name, key_hash in (("no-key", None), ("key-1", "h1"), ("key-2", "h2")):
        registry.create_browser(type="stealth", name=name, api_key_hash=key_hash)
    assert {b.name for b in registry.list_browsers(api_key_hash=api_key_hash)} == visible
    assert len(registry.list_browsers_by_type(BrowserType.STEALTH)) == 3


def test_listing_keeps_creation_order(registry, ticking_clock):
    names = ["c", "a", "b"]
    for name in names:
        registry.create_browser(type="chrome", name=name)
    assert [b.name for b in registry.list_browsers()] == names


@pytest.mark.parametrize(
    "read",
    [
        lambda registry, browser_id: registry.get_browser(browser_id),
        lambda registry, browser_id: registry.list_browsers(),
        lambda registry, browser_id: registry.list_browsers_by_type("chrome"),
    ],
    ids=["get", "list", "list by type"],
)
@pytest.mark.parametrize(
    ("spoiling", "invalid"),
    [("proxy_type = 'many', static_proxy_id = 'one'", 2), ("desc = x'00ff'", 1)],
    ids=["wrong types", "bytes"],
)
def test_a_record_spoilt_in_the_file_is_named_when_read(registry, read, spoiling, invalid):
    registry.create_browser(type="chrome", name="fine", desc="d")
    spoilt = registry.create_browser(type="chrome", name="spoilt", desc="d")
    with sqlite3.connect(registry.registry_path) as conn:
        conn.execute(f"UPDATE browsers SET {spoiling} WHERE id = ?", (spoilt.id,))
    with pytest.raises(RegistryCorruptError) as raised:
        read(registry, spoilt.id)
    expected = f"unreadable record for browser {spoilt.id!r} ({invalid} invalid fields)"
    assert expected in str(raised.value)


def test_server_created_browser_keeps_the_server_id(registry):
    created = registry.create_browser(type="stealth", name="n", remote_browser_id="srv-42")
    assert created.id == "srv-42"


def test_create_after_a_sync_of_the_same_browser_refreshes_it(registry):
    _sync(registry, "srv-42")
    created = registry.create_browser(
        type="stealth", name="typed", desc="d", remote_browser_id="srv-42", api_key_hash="h1"
    )
    assert [b.id for b in registry.list_browsers(api_key_hash="h1")] == ["srv-42"]
    assert (created.name, created.source, created.dynamic_proxy) == ("typed", "server", None)


def test_sync_inserts_then_refreshes_only_on_change(registry, ticking_clock):
    _sync(registry)
    first = registry.get_browser("s1")
    assert (first.type, first.source, first.dynamic_proxy) == ("stealth", "server", "us")
    _sync(registry)
    assert registry.get_browser("s1") == first  # same values: not even the time moves
    _sync(registry, dynamic_proxy=None, proxy_type=2)
    changed = registry.get_browser("s1")
    assert (changed.proxy_type, changed.dynamic_proxy) == (2, None)
    assert changed.updated_at_ms > first.updated_at_ms
    assert changed.created_at_ms == first.created_at_ms


def test_update_changes_only_the_given_fields(registry, ticking_clock):
    created = registry.create_browser(
        type="stealth", name="n", desc="d", proxy_type=0, dynamic_proxy="us"
    )
    updated = registry.update_browser(
        created.id, proxy_type=3, dynamic_proxy=None, static_proxy_id="7"
    )
    assert (updated.proxy_type, updated.dynamic_proxy, updated.static_proxy_id) == (3, None, 7)
    assert (updated.name, updated.desc) == ("n", "d")
    assert updated.updated_at_ms > created.updated_at_ms
    assert registry.update_browser(created.id) == updated  # an empty change set writes nothing


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda r: r.update_browser("missing", name="x"), RegistryBrowserNotFoundError),
        (lambda r: r.update_browser("missing"), RegistryBrowserNotFoundError),
        (lambda r: r.delete_browser("missing"), RegistryBrowserNotFoundError),
        (lambda r: r.update_browser("b", type="chrome"), TypeError),
        (lambda r: r.update_browser("b", **{"name = 'x' --": "y"}), TypeError),
        (lambda r: r.create_browser(type="firefox", name="n"), RegistryInvalidParamError),
        (lambda r: r.create_browser(type="stealth", name="n", proxy_type="x"),
         RegistryInvalidParamError),
        *[(lambda r, bad=bad: r.create_browser(type="stealth", name="n", remote_browser_id=bad),
           RegistryInvalidParamError) for bad in ("..", "../x", "a/b", "a\\b", "a\x00b")],
        (lambda r: _sync(r, browser_id="."), RegistryInvalidParamError),
    ],
)  # fmt: skip
def test_refused_calls_change_nothing(registry, call, error):
    registry.create_browser(type="chrome", name="keep", remote_browser_id="b")
    before = registry.list_browsers()
    with pytest.raises(error):
        call(registry)
    assert registry.list_browsers() == before


def test_not_found_message_names_the_browser(registry):
    with pytest.raises(RegistryBrowserNotFoundError, match='Browser "abc" not found.'):
        registry.delete_browser("abc")


def test_delete_returns_the_removed_record(registry):
    created = registry.create_browser(type="chrome", name="n")
    assert registry.delete_browser(created.id) == created
    assert registry.get_browser(created.id) is None


def test_profiles_keep_their_id_and_stale_ones_go(registry):
    first = registry.upsert_profile(path="/chrome/Default", browser_name="Chrome")
    again = registry.upsert_profile(path="/chrome/Default", browser_name="Chrome Beta")
    other = registry.upsert_profile(path="/chrome/Profile 1", browser_name="Chrome")
    assert again["id"] == first["id"] != other["id"]
    assert again["browser_name"] == "Chrome Beta"
    assert registry.get_profile(first["id"]) == again
    assert registry.get_profile("local_missing") is None
    assert registry.delete_stale_profiles({"/chrome/Profile 1"}) == 1
    assert registry.upsert_profile(path="/chrome/Default")["id"] != first["id"]
    assert registry.delete_stale_profiles(set()) == 2


def test_an_import_runs_once_and_keeps_existing_records(registry):
    kept = registry.create_browser(type="chrome", name="mine", remote_browser_id="b1")
    rows = [
        {"id": "b1", "name": "legacy", "type": "chrome", "source": "migrated"},
        {"id": "b2", "name": "legacy 2", "type": "stealth", "source": "migrated"},
    ]
    assert registry.has_import("legacy") is False
    assert registry.import_browsers("legacy", rows) == 1
    assert registry.has_import("legacy") is True
    registry.delete_browser("b2")
    assert registry.import_browsers("legacy", rows) is None  # done: a deleted one stays deleted
    assert registry.add_missing_browsers(rows) == 1
    assert registry.get_browser("b1") == kept
