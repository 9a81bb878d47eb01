"""The stealth proxy push before an open: the record's proxy choice goes to the server's browser
through the kernel's manager; nothing stops the open."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from tide_loom_cli.enums import BrowserType, ProxyType
from tide_loom_kernel.standin.server import Answer

LOGGER = "tide_loom_cli.commands.fleet"
STATIC = int(ProxyType.STATIC)
SECRET_URL = "http://user:planted-password@proxy.example:8080"


def stealth(browser_id, **fields):
    values = dict(type=BrowserType.STEALTH, proxy_type=None, dynamic_proxy="us",
                  custom_proxy=SECRET_URL, static_proxy_id=0)  # fmt: skip
    return SimpleNamespace(id=browser_id, **{**values, **fields})


def update_bodies(server):
    return [r.body for r in server.browser_resources.received("browser_update")]


@pytest.mark.parametrize(
    "code, sent",
    [
        (0, {"proxy_type": 0, "proxy_region": "us"}),
        (2, {"proxy_type": 2}),
        (STATIC, {"proxy_type": STATIC, "static_proxy_id": 0}),
    ],
)
def test_the_chosen_kind_alone_is_sent(fleet, server_account, log_records, code, sent):
    records = log_records(LOGGER)
    browser_id = server_account.browser_resources.add(name="s")
    fleet._sync_stealth_proxy_to_server(stealth(browser_id, proxy_type=code))
    [body] = update_bodies(server_account)
    assert {k: v for k, v in body.items() if v is not None} == sent
    assert records() == []


def test_a_custom_proxy_reaches_the_server(fleet, server_account):
    browser_id = server_account.browser_resources.add(name="s")
    fleet._sync_stealth_proxy_to_server(stealth(browser_id, proxy_type=1))
    item = server_account.browser_resources.item(browser_id)
    assert (item["proxy_type"], item["proxy_password"]) == (1, "planted-password")


@pytest.mark.parametrize(
    "browser",
    [
        None,
        object(),
        SimpleNamespace(id="b", type=BrowserType.CHROME, proxy_type=0, dynamic_proxy="us"),
        stealth("b", proxy_type=None),
        stealth("b", proxy_type=7),
        stealth("b", proxy_type="1"),
        stealth("b", proxy_type=0, dynamic_proxy=""),
        stealth("b", proxy_type=1, custom_proxy=None),
        stealth("b", proxy_type=STATIC, static_proxy_id=None),
    ],
)
def test_nothing_to_push(fleet, server_account, log_records, browser):
    records = log_records(LOGGER)
    fleet._sync_stealth_proxy_to_server(browser)
    assert server_account.browser_resources.received() == []
    assert records() == []


def test_a_refusal_is_one_warning_with_the_id(fleet, server_account, log_records):
    records = log_records(LOGGER)
    fleet._sync_stealth_proxy_to_server(stealth("gone", proxy_type=0))
    [record] = records()
    assert record.levelname == "WARNING"
    assert record.getMessage().startswith("Failed to sync stealth proxy gone before open: ")


def test_an_unreachable_server_is_one_warning(fleet, server_account, log_records):
    records = log_records(LOGGER)
    browser_id = server_account.browser_resources.add(name="s")
    server_account.set_answer("browser_update", Answer.drop())
    fleet._sync_stealth_proxy_to_server(stealth(browser_id, proxy_type=2))
    [record] = records()
    assert record.levelname == "WARNING"
    assert record.getMessage().startswith(f"Failed to sync stealth proxy {browser_id} before open")


def test_no_key_is_one_warning_and_no_request(fleet, standin_server, log_records):
    records = log_records(LOGGER)
    fleet._sync_stealth_proxy_to_server(stealth("b", proxy_type=2))
    [record] = records()
    assert record.getMessage() == "Failed to sync stealth proxy before open"
    assert record.exc_info is not None
    assert standin_server.browser_resources.received() == []
