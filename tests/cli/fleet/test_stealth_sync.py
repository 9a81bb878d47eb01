"""The stealth synchronisation from the server: every page of the account's browsers mirrored
into the registry, local proxy values kept where the server leaves them out, and records the
server no longer lists removed only after a complete listing, only for the current key."""

from __future__ import annotations

import pytest
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.enums import BrowserType, ProxyType
from tide_loom_cli.registry import Registry, compute_api_key_hash
from tide_loom_kernel.standin.server import Answer

from .conftest import API_KEY

LOGGER = "tide_loom_cli.commands.fleet"
STATIC = int(ProxyType.STATIC)
HASH = compute_api_key_hash(API_KEY)
OTHER_HASH = compute_api_key_hash("another-account")
PROXY_FIELDS = ("proxy_type", "dynamic_proxy", "custom_proxy", "static_proxy_id")


@pytest.fixture
def registry(fleet, server_account):
    return fleet._get_registry()


def seed(registry, browser_id, *, api_key_hash=HASH, **proxy):
    values = dict.fromkeys(PROXY_FIELDS) | proxy
    registry.sync_browser_from_server(
        browser_id=browser_id,
        name=browser_id,
        desc="",
        mode="normal",
        api_key_hash=api_key_hash,
        **values,
    )


def stealth(registry):
    return {b.id: b for b in registry.list_browsers_by_type(BrowserType.STEALTH)}


def proxy_of(record):
    return tuple(getattr(record, field) for field in PROXY_FIELDS)


def list_pages(server):
    return [r.query["page"] for r in server.browser_resources.received("browser_list")]


def test_every_page_is_read_and_stale_records_of_this_key_go(fleet, registry, server_account):
    resources = server_account.browser_resources
    remote = [resources.add(name=f"b{n}") for n in range(205)]
    seed(registry, "stale-mine")
    seed(registry, "stale-unowned", api_key_hash=None)
    seed(registry, "stale-other", api_key_hash=OTHER_HASH)
    fleet._sync_stealth_from_server(registry)
    local = stealth(registry)
    assert sorted(local) == sorted([*remote, "stale-other"])
    assert local[remote[204]].api_key_hash == HASH
    assert list_pages(server_account)[-2:] == [["1"], ["2"]]


def test_a_failed_later_page_keeps_what_was_read_and_deletes_nothing(
    fleet, registry, server_account
):
    resources = server_account.browser_resources
    remote = [resources.add(name=f"b{n}") for n in range(201)]
    seed(registry, "stale-mine")
    server_account.set_answer("browser_list", Answer.ok(), times=1)
    server_account.set_answer("browser_list", Answer.fail(500), times=1)
    fleet._sync_stealth_from_server(registry)
    assert sorted(stealth(registry)) == sorted([*remote[:200], "stale-mine"])


@pytest.mark.parametrize("answer", [Answer.fail(500), Answer.reply(200, {"success": False})])
def test_a_refused_first_page_changes_nothing(fleet, registry, server_account, log_records, answer):
    server_account.browser_resources.add(name="remote")
    seed(registry, "stale-mine")
    records = log_records(LOGGER)
    server_account.set_answer("browser_list", answer)
    fleet._sync_stealth_from_server(registry)
    assert sorted(stealth(registry)) == ["stale-mine"]
    [warning] = records()
    assert warning.levelname == "WARNING"
    assert warning.getMessage().startswith(
        "Stealth browsers were not brought up to date with the server: "
    )


def test_without_a_key_nothing_happens(fleet, standin_server, log_records):
    registry = fleet._get_registry()
    seed(registry, "mine", api_key_hash=None)
    standin_server.browser_resources.add(name="remote")
    records = log_records(LOGGER)
    fleet._sync_stealth_from_server(registry)
    assert sorted(stealth(registry)) == ["mine"]
    assert standin_server.browser_resources.received() == []
    assert records() == []


URL = "http://proxy.example:8080"
MINE = "http://local.example:3128"
SECRET = "http://me:pw@local.example:3128"
SHOWN = "http://me@local.example:3128"


# (local proxy values or None for a new record, server fields, proxy values after the sync)
@pytest.mark.parametrize(
    "local, server, after",
    [
        (None, {"proxy_type": 0, "proxy_region": "us", "static_proxy_id": 5}, (0, "us", None, 5)),
        (None, {"proxy": URL}, (1, None, URL, None)),
        (None, {}, (None, None, None, None)),
        ((0, "de", None, None), {"proxy_type": 0}, (0, "de", None, None)),
        ((1, None, MINE, None), {"proxy_type": 0, "proxy_region": "us"}, (0, "us", None, None)),
        ((1, "de", MINE, None), {}, (1, None, MINE, None)),
        ((None, "de", MINE, 4), {}, (None, "de", MINE, 4)),
        ((0, "de", MINE, 4), {"proxy_type": 2}, (2, None, None, None)),
        ((STATIC, None, None, 4), {"proxy_type": STATIC}, (STATIC, None, None, 4)),
        ((0, "de", None, None), {"proxy_type": STATIC, "static_proxy_id": 9},
         (STATIC, None, None, 9)),
        ((0, "de", None, None), {"proxy_type": 1, "proxy": URL}, (1, None, URL, None)),
        # The server shows a custom proxy without its password: the local password stays.
        ((1, None, SECRET, None), {"proxy_type": 1, "proxy": SHOWN}, (1, None, SECRET, None)),
        ((1, None, SECRET, None), {"proxy": SHOWN}, (1, None, SECRET, None)),
        ((1, None, SECRET, None), {"proxy_type": 1, "proxy": "http://other@local.example:3128"},
         (1, None, "http://other@local.example:3128", None)),
    ],
)  # fmt: skip
def test_proxy_reconciliation(fleet, registry, server_account, local, server, after):
    browser_id = server_account.browser_resources.add(name="remote", **server)
    if local is not None:
        seed(registry, browser_id, **dict(zip(PROXY_FIELDS, local, strict=True)))
    fleet._sync_stealth_from_server(registry)
    assert proxy_of(stealth(registry)[browser_id]) == after


@pytest.mark.parametrize(
    "fields, desc, mode",
    [
        ({"description": "d", "mode": "private"}, "d", "private"),
        ({"description": ""}, "remote", "normal"),
        ({"mode": None}, "remote", "normal"),
    ],
)
def test_name_description_and_mode_come_from_the_server(
    fleet, registry, server_account, fields, desc, mode
):
    browser_id = server_account.browser_resources.add(name="remote", **fields)
    fleet._sync_stealth_from_server(registry)
    record = stealth(registry)[browser_id]
    assert (record.name, record.desc, record.mode) == ("remote", desc, mode)


def test_malformed_entries_are_skipped_and_logged_without_their_values(
    fleet, registry, server_account, log_records
):
    items = [
        {"browser_id": "", "name": "no id", "proxy": "http://u:planted-pw@h:1"},
        {"browser_id": "../escape", "name": "bad id"},
        {"browser_id": 42, "name": "numeric", "proxy_type": "1", "proxy": URL},
        {"browser_id": "text-code", "name": "t", "proxy_type": "abc", "proxy": URL},
    ]
    body = {"success": True, "items": items, "total_pages": 1}
    server_account.set_answer("browser_list", Answer.reply(200, body))
    seed(registry, "42-stale")
    records = log_records(LOGGER)
    fleet._sync_stealth_from_server(registry)
    local = stealth(registry)
    assert sorted(local) == ["42", "text-code"]
    assert proxy_of(local["42"]) == (1, None, URL, None)
    assert proxy_of(local["text-code"]) == (1, None, URL, None)
    assert not (registry_path().parent.parent / "escape").exists()
    messages = [(r.levelname, r.getMessage()) for r in records()]
    assert [(level, m.split(":")[0]) for level, m in messages] == [
        ("DEBUG", "Skipping server stealth browser without browser_id"),
        ("WARNING", "Server browser '../escape' was not synced"),
    ]
    assert all("planted-pw" not in m for _, m in messages)


def test_a_registry_failure_ends_the_sync_with_a_debug_record_and_a_warning(
    fleet, registry, server_account, log_records
):
    server_account.browser_resources.add(name="remote")
    seed(registry, "stale-mine")
    broken = Registry(registry_path=registry_path().parent)  # a directory: no database opens
    records = log_records(LOGGER)
    fleet._sync_stealth_from_server(broken)
    debug, warning = records()[-2:]
    assert (debug.levelname, debug.getMessage(), debug.exc_info is not None) == (
        "DEBUG",
        "Stealth sync from server failed (non-blocking)",
        True,
    )
    assert (warning.levelname, warning.exc_info) == ("WARNING", None)
    assert warning.getMessage().startswith(
        "Stealth browsers were not brought up to date with the server: The browser registry "
    )
    assert "is a folder, not a regular file" in warning.getMessage()
    assert sorted(stealth(registry)) == ["stale-mine"]
