"""First-run set-up of the registry and the scoped import of legacy browser records."""

from __future__ import annotations

import json
import logging

import pytest
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.enums import BrowserSource, BrowserType
from tide_loom_cli.registry import Registry
from tide_loom_cli.registry_migration import migrate_browser_records_if_needed, migrate_if_needed


def _legacy(root, browser_id, data):
    path = root / "browsers" / browser_id / "browser_record.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(data if isinstance(data, str) else json.dumps(data))
    return path


@pytest.fixture
def registry():
    return Registry(registry_path=registry_path())


def _server_list(*entries):
    calls = []

    def list_fn():
        calls.append(1)
        return list(entries)

    return list_fn, calls


def test_legacy_records_are_imported_once(tide_loom_home, registry):
    _legacy(tide_loom_home, "b1", {"name": "one", "type": "chrome", "created_at_ms": 5})
    _legacy(
        tide_loom_home,
        "b2",
        {"browser_id": "b2", "description": "d", "proxy_type": "0", "proxy_region": "us"},
    )
    migrate_if_needed(registry_path=registry_path())
    one, two = registry.list_browsers()
    assert (one.id, one.name, one.type, one.source, one.created_at_ms) == (
        "b1",
        "one",
        BrowserType.CHROME,
        BrowserSource.MIGRATED,
        5,
    )
    assert (two.name, two.type, two.desc, two.proxy_type, two.dynamic_proxy) == (
        "b2",
        BrowserType.STEALTH,
        "d",
        0,
        "us",
    )
    registry.delete_browser("b1")
    migrate_if_needed(registry_path=registry_path())
    assert [b.id for b in registry.list_browsers()] == ["b2"]  # a deleted one stays deleted


def test_unreadable_legacy_records_are_skipped_with_a_warning(tide_loom_home, caplog):
    _legacy(tide_loom_home, "bad-json", "{not json")
    _legacy(tide_loom_home, "bad-type", {"type": "firefox"})
    _legacy(tide_loom_home, "list", [1, 2])
    _legacy(tide_loom_home, "escape", {"id": "../../x", "type": "chrome"})
    _legacy(tide_loom_home, "good", {"type": "chrome"})
    with caplog.at_level(logging.WARNING):
        migrate_if_needed(registry_path=registry_path())
    assert len([r for r in caplog.records if "Skipping" in r.getMessage()]) == 4
    assert [b.id for b in Registry(registry_path=registry_path()).list_browsers()] == ["good"]


def test_legacy_records_of_the_configured_root_are_found(tmp_path, tide_loom_home):
    registry_file = tmp_path / "elsewhere" / "registry.db"
    _legacy(tide_loom_home, "b1", {"name": "in root", "type": "chrome"})
    migrate_if_needed(registry_path=registry_file)
    assert [b.name for b in Registry(registry_path=registry_file).list_browsers()] == ["in root"]


def test_server_browsers_seed_a_new_registry_once(registry):
    list_fn, calls = _server_list(
        {"id": "s1", "name": "n", "description": None, "mode": "private", "proxy": "http://h:1",
         "proxy_type": 1, "proxy_region": None, "static_proxy_id": None},
        {"id": None, "name": "no id"},
        {"id": "../escape", "name": "not a plain id"},
    )  # fmt: skip
    migrate_if_needed(registry_path=registry_path(), kernel_list_fn=list_fn)
    migrate_if_needed(registry_path=registry_path(), kernel_list_fn=list_fn)
    assert calls == [1]
    [seeded] = registry.list_browsers()
    assert (seeded.id, seeded.desc, seeded.mode, seeded.custom_proxy, seeded.source) == (
        "s1",
        "n",
        "private",
        "http://h:1",
        BrowserSource.SERVER,
    )


def test_failing_server_listing_still_sets_up_the_registry(tide_loom_home, registry, caplog):
    _legacy(tide_loom_home, "b1", {"name": "one", "type": "chrome"})

    def unreachable():
        raise ConnectionError("server unreachable")

    with caplog.at_level(logging.WARNING, logger="tide_loom_cli.registry_migration"):
        migrate_if_needed(registry_path=registry_path(), kernel_list_fn=unreachable)
    assert [b.id for b in registry.list_browsers()] == ["b1"]
    [record] = caplog.records
    assert record.exc_info[1].args == ("server unreachable",)


def test_scoped_import_takes_only_listed_server_browsers(tide_loom_home, registry):
    _legacy(tide_loom_home, "s1", {"name": "listed", "confirm_before_use": True})
    _legacy(tide_loom_home, "s2", {"name": "not listed"})
    _legacy(tide_loom_home, "s3", {"name": "legacy copy"})
    registry.create_browser(type="stealth", name="current", remote_browser_id="s3")
    added = migrate_browser_records_if_needed(
        registry_path=registry_path(), server_browser_ids={"s1", "s3"}, api_key_hash="h1"
    )
    assert added == 1
    by_id = {b.id: b for b in registry.list_browsers(api_key_hash="h1")}
    assert set(by_id) == {"s1", "s3"}
    assert (by_id["s1"].api_key_hash, by_id["s1"].confirm_before_use) == ("h1", True)
    assert by_id["s3"].name == "current"
