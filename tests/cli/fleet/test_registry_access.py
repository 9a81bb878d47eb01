"""`_get_registry`: a new registry on every call; the first call seeds it with the first page
of the account's server browsers, through the kernel's browser manager."""

from __future__ import annotations

import json

import pytest
from tide_loom_cli.conf.paths import registry_path, settings_path
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.registry import Registry

LOGGER = "tide_loom_cli.commands.fleet"


def stealth_ids(registry):
    return sorted(b.id for b in registry.list_browsers_by_type(BrowserType.STEALTH))


def test_first_call_seeds_the_registry_from_the_server(fleet, server_account, log_records):
    records = log_records(LOGGER)
    resources = server_account.browser_resources
    first = resources.add(name="first", description="one", mode="private", proxy_type=0,
                          proxy_region="us")  # fmt: skip
    second = resources.add(name="second")
    registry = fleet._get_registry()
    assert isinstance(registry, Registry) and registry_path().exists()
    seeded = {b.id: b for b in registry.list_browsers_by_type(BrowserType.STEALTH)}
    assert sorted(seeded) == sorted([first, second])
    assert (seeded[first].mode, seeded[first].dynamic_proxy) == ("private", "us")
    assert seeded[second].mode == "normal"
    [listed] = resources.received("browser_list")
    assert listed.query == {"limit": ["100"], "page": ["1"]}
    assert records() == []


def test_only_the_first_page_of_100_is_seeded(fleet, server_account):
    for n in range(101):
        server_account.browser_resources.add(name=f"b{n}")
    assert len(stealth_ids(fleet._get_registry())) == 100


def test_later_calls_neither_read_settings_nor_ask_the_server(fleet, server_account):
    first = fleet._get_registry()
    server_account.browser_resources.add(name="late")
    settings_path().write_text("not json")  # a read of the settings would fail now
    second = fleet._get_registry()
    assert second is not first
    assert stealth_ids(second) == []
    assert len(server_account.browser_resources.received("browser_list")) == 1


def test_without_a_key_the_registry_starts_empty(fleet, standin_server, log_records):
    records = log_records(LOGGER)
    standin_server.browser_resources.add(name="remote")
    assert stealth_ids(fleet._get_registry()) == []
    assert standin_server.browser_resources.received() == []
    assert records() == []


def test_unreadable_settings_start_empty_with_one_debug_record(fleet, tide_loom_home, log_records):
    records = log_records(LOGGER)
    tide_loom_home.mkdir()
    settings_path().write_text(json.dumps(["not", "an", "object"]))
    assert stealth_ids(fleet._get_registry()) == []
    [record] = records()
    assert record.getMessage() == "Kernel unavailable for migration, starting empty"
    assert record.exc_info is not None


@pytest.mark.parametrize("answer_status", [403, 500])
def test_a_refused_listing_starts_empty(fleet, server_account, answer_status):
    from tide_loom_kernel.standin.server import Answer

    server_account.browser_resources.add(name="remote")
    server_account.set_answer("browser_list", Answer.fail(answer_status))
    assert stealth_ids(fleet._get_registry()) == []
