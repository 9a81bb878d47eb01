"""`browser list` and `browser delete` in a host that offers exactly the calls the module's
documented contract gives it, and nothing of our stand-in's extras
(`support.documented_fleet_host`)."""

from __future__ import annotations

import logging
import types

import pytest
from support.documented_fleet_host import (
    API_KEY,
    API_KEY_VARIABLE,
    FLEET,
    FleetHost,
    KernelErrorCode,
)
from support.documented_host import hosted_by

LIVENESS = {
    "tide_loom_cli.browser_liveness": {
        "enrich_browsers_with_live_state_sync": lambda browsers: [
            (b, "stopped", None) for b in browsers
        ],
        "list_sessions_by_browser_sync": lambda: {},
    }
}


@pytest.fixture
def host(tmp_path):
    return FleetHost(tmp_path)


def local_browser(host) -> str:
    return host.registry().create_browser(
        type="chrome", name="local", desc="", mode="normal", proxy_type=None, dynamic_proxy=None,
        custom_proxy=None, static_proxy_id=None, confirm_before_use=False, source_profile=None,
        remote_browser_id=None, api_key_hash=None,
    ).id  # fmt: skip


def chrome_browser(host) -> str:
    """A chrome browser with its managed profile and its legacy record on disk."""
    browser_id = local_browser(host)
    (host.profiles / browser_id).mkdir(parents=True)
    legacy = host.root / "browsers" / browser_id
    legacy.mkdir(parents=True)
    (legacy / "browser_record.json").write_text("{}")
    return browser_id


@pytest.mark.parametrize("key_in", ["settings", "environment"])
def test_list_syncs_and_builds_one_browser_item_per_browser(host, monkeypatch, caplog, key_in):
    if key_in == "environment":
        host.settings.api_key = None
        monkeypatch.setenv(API_KEY_VARIABLE, API_KEY)
    host.add_server_browser("srv-1", "on the server")
    with hosted_by(FLEET, host.modules(LIVENESS)) as fleet, caplog.at_level(logging.DEBUG, FLEET):
        fleet._get_registry()  # the first run seeds the registry with the server's browsers
        local = local_browser(host)
        host.add_server_browser("srv-2", "added later")  # brought in by the sync
        response, failed = host.run(fleet.browser_list)
    assert not failed, vars(response)
    assert type(response).__name__ == "BrowserListResult"
    assert {type(item).__name__ for item in response.browsers} == {"BrowserItem"}
    assert sorted(item.id for item in response.browsers) == sorted([local, "srv-1", "srv-2"])
    assert response.total == 3
    assert not [r for r in caplog.records if "not brought up to date" in r.getMessage()]


def test_delete_of_a_chrome_browser_removes_its_record_and_files(host):
    with hosted_by(FLEET, host.modules()) as fleet:
        fleet._get_registry()
        browser_id = chrome_browser(host)
        response, failed = host.run(fleet.browser_delete, browser_id)
    assert not failed, vars(response)
    assert (response.id, response.name) == (browser_id, "local")
    assert host.registry().get_browser(browser_id) is None
    assert not (host.profiles / browser_id).exists()
    assert not (host.root / "browsers" / browser_id).exists()


def refusal(message: str, code: KernelErrorCode) -> types.SimpleNamespace:
    return types.SimpleNamespace(message=message, error_code=code.value, name=code.name)


def test_delete_of_a_stealth_browser_the_server_no_longer_has(host):
    host.add_server_browser("srv-1", "gone")
    host.refusal = refusal("Browser srv-1 does not exist", KernelErrorCode(2001))
    with hosted_by(FLEET, host.modules()) as fleet:
        fleet._get_registry()
        response, failed = host.run(fleet.browser_delete, "srv-1")
    assert not failed, vars(response)
    assert host.registry().get_browser("srv-1") is None


def test_any_other_refusal_keeps_its_code_and_message_and_the_record(host):
    host.add_server_browser("srv-1", "locked")
    host.refusal = refusal("Browser is locked", KernelErrorCode.DOWNLOAD_FAILED)
    with hosted_by(FLEET, host.modules()) as fleet:
        fleet._get_registry()
        response, failed = host.run(fleet.browser_delete, "srv-1")
    assert failed
    assert (response.error, response.error_code, response.error_name) == (
        "Browser is locked",
        KernelErrorCode.DOWNLOAD_FAILED,
        "DOWNLOAD_FAILED",
    )
    assert host.registry().get_browser("srv-1") is not None
