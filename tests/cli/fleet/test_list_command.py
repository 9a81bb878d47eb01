"""`browser list` through the command line: the registry's browsers of the current key with their
live state and sessions, the server's stealth browsers synced in first, and a custom proxy's
password never shown."""

from __future__ import annotations

import pytest
from support.command_line import run_cli
from support.listed_browser import listed_item
from tide_loom_cli.browser_liveness import record_session_browser
from tide_loom_cli.enums import BrowserState
from tide_loom_cli.registry import compute_api_key_hash

PROXY_URL = "http://user:planted-password@proxy.example:8080"


@pytest.fixture
def registry(fleet):
    return fleet._get_registry()


def listed(*options):
    ran = run_cli(*options, "browser", "list")
    assert ran.exit_code == 0, ran.stdout
    return ran


def test_an_empty_registry(registry):
    assert listed().answer == {"browsers": [], "total": 0}


def test_items_carry_the_record_its_live_state_and_its_sessions(registry, live_pid):
    busy = registry.create_browser(type="chrome", name="busy", desc="d", confirm_before_use=True)
    idle = registry.create_browser(type="chrome-direct", name="idle", mode="private")
    record_session_browser("work", busy.id, pid=live_pid)
    record_session_browser("play", busy.id, pid=live_pid, state=BrowserState.STARTING)
    first, second = listed().answer["browsers"]
    assert first == listed_item(
        id=busy.id, name="busy", type="chrome", desc="d", confirm_before_use=True,
        state="running", session_name="work", session_names=["play", "work"],
        active_session_count=2, created_at_ms=busy.created_at_ms,
        updated_at_ms=busy.updated_at_ms,
    )  # fmt: skip
    assert second == listed_item(
        id=idle.id, name="idle", type="chrome-direct", mode="private",
        created_at_ms=idle.created_at_ms, updated_at_ms=idle.updated_at_ms,
    )  # fmt: skip


def test_without_a_key_the_server_is_not_asked(registry, standin_server):
    registry.create_browser(type="chrome", name="local")
    standin_server.browser_resources.add(name="remote")
    assert [b["name"] for b in listed().answer["browsers"]] == ["local"]
    assert standin_server.browser_resources.received() == []


def test_with_a_key_the_servers_stealth_browsers_are_synced_first(registry, server_account):
    registry.create_browser(type="chrome", name="local")
    remote = server_account.browser_resources.add(name="remote", proxy_type=0, proxy_region="us")
    answer = listed().answer
    assert answer["total"] == 2
    synced = answer["browsers"][1]
    assert (synced["id"], synced["type"], synced["source"]) == (remote, "stealth", "server")
    assert (synced["proxy_type"], synced["dynamic_proxy"]) == (0, "us")


def test_another_accounts_browsers_are_not_listed(registry, server_account):
    registry.sync_browser_from_server(
        browser_id="theirs", name="theirs", desc="", mode="normal", proxy_type=None,
        dynamic_proxy=None, custom_proxy=None, static_proxy_id=None,
        api_key_hash=compute_api_key_hash("another-account"),
    )  # fmt: skip
    assert listed().answer == {"browsers": [], "total": 0}


@pytest.mark.parametrize("format", ["json", "table"])
def test_a_custom_proxy_password_is_masked(registry, format):
    registry.create_browser(type="stealth", name="proxied", proxy_type=1, custom_proxy=PROXY_URL)
    ran = listed("--format", format)
    assert "planted-password" not in ran.stdout
    assert "user:***@proxy.example:8080" in ran.stdout
    if format == "json":
        [item] = ran.answer["browsers"]
        assert item["custom_proxy"] == "http://user:***@proxy.example:8080"


def test_a_registry_failure_is_the_commands_error(registry, tide_loom_home):
    (tide_loom_home / "registry.db").write_bytes(b"not a database" * 100)
    ran = run_cli("browser", "list")
    assert ran.exit_code == 1
    assert ran.answer["error_name"] == "REGISTRY_CORRUPT"


def test_the_body_is_an_inner_function_handed_to_the_runner(fleet, monkeypatch):
    handed = []
    monkeypatch.setattr(fleet, "_run_and_output", lambda *args: handed.append(args))
    assert fleet.browser_list("the context") is None
    [(ctx, action, body)] = handed
    assert (ctx, action) == ("the context", "browser_list")
    assert (body.__qualname__, body.__annotations__) == (
        "browser_list.<locals>._execute", {"return": "BrowserListResult"},
    )  # fmt: skip
