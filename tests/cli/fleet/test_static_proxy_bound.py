"""A --static-proxy id that no 64-bit id can hold is refused as an invalid parameter before
anything reaches the server or the registry, by `browser update` and `browser create` alike."""

from __future__ import annotations

import pytest
from support.command_line import local_registry
from support.console_script import run_console_script
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.registry import compute_api_key_hash

from .conftest import API_KEY

LARGEST = 2**63 - 1
TOO_BIG = "99999999999999999999999"


@pytest.fixture
def stealth(fleet, server_account):
    remote = server_account.browser_resources.add(name="kept", description="A")
    local_registry().create_browser(type=BrowserType.STEALTH, name="kept", desc="A",
                                    remote_browser_id=remote,
                                    api_key_hash=compute_api_key_hash(API_KEY))  # fmt: skip
    return remote


def update(browser_id, static_proxy):
    return ["browser", "update", browser_id, "--static-proxy", static_proxy]


def create(_browser_id, static_proxy):
    return ["browser", "create", "--type", "stealth", "--name", "new", "--desc", "",
            "--static-proxy", static_proxy]  # fmt: skip


@pytest.mark.parametrize("command", [update, create])
@pytest.mark.parametrize("static_proxy", [TOO_BIG, str(LARGEST + 1)])
def test_an_id_beyond_64_bits_is_refused_before_anything_is_sent(
    stealth, server_account, command, static_proxy
):
    on_server = server_account.browser_resources.item(stealth)
    outcome = run_console_script(*command(stealth, static_proxy))
    assert outcome.exit_code == 1, outcome.stdout + outcome.stderr
    assert outcome.answer["error_name"] == "REGISTRY_INVALID_PARAM"
    assert static_proxy in outcome.answer["error"]
    assert "Traceback" not in outcome.stderr
    assert server_account.browser_resources.received() == []
    assert server_account.browser_resources.item(stealth) == on_server
    assert [
        (b.id, b.static_proxy_id) for b in local_registry().list_browsers_by_type("stealth")
    ] == [(stealth, None)]


def test_the_largest_64_bit_id_is_bound_on_both_sides(stealth, server_account):
    outcome = run_console_script(*update(stealth, str(LARGEST)))
    assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
    assert server_account.browser_resources.item(stealth)["static_proxy_id"] == LARGEST
    assert local_registry().get_browser(stealth).static_proxy_id == LARGEST
