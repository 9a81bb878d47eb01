"""The stealth sync of `browser list` on a host that offers exactly the documented calls
(`support.documented_fleet_host`): its records compared by their fields, whatever class the
registry reads them into, and its listing of several pages trusted to drop nothing, since its
kernel manager cannot be asked for one browser."""

from __future__ import annotations

import dataclasses

import pytest
from support.documented_fleet_host import FLEET, FleetHost, kernel_manager, registry_class
from support.documented_host import hosted_by

PAGE = 200  # the browsers a page of the sync's listing holds
LIVENESS = {
    "tide_loom_cli.browser_liveness": {
        "enrich_browsers_with_live_state_sync": lambda browsers: [
            (b, "stopped", None) for b in browsers
        ],
        "list_sessions_by_browser_sync": lambda: {},
    }
}


class PlainRecord:
    """A record read into a plain class: its attributes only, equal to itself alone."""

    def __init__(self, record) -> None:
        self.__dict__.update(dataclasses.asdict(record))


def registry_of_fresh_plain_records(host: FleetHost) -> type:
    """The documented registry whose every read returns new `PlainRecord` objects."""

    class Registry(registry_class(host)):
        def list_browsers(self, *, api_key_hash):
            return [PlainRecord(b) for b in super().list_browsers(api_key_hash=api_key_hash)]

        def list_browsers_by_type(self, browser_type):
            return [PlainRecord(b) for b in super().list_browsers_by_type(browser_type)]

        def get_browser(self, browser_id):
            record = super().get_browser(browser_id)
            return None if record is None else PlainRecord(record)

    return Registry


def manager_changing_the_account_before_page_two(host: FleetHost, changes: list) -> type:
    """The documented kernel manager; before it serves a page 2, it makes the changes queued
    in `changes` (as another client would)."""

    class BrowserManager(kernel_manager(host)):
        async def list_browsers(self, *, limit, page):
            while page == 2 and changes:
                changes.pop(0)()
            return await super().list_browsers(limit=limit, page=page)

    return BrowserManager


@pytest.fixture
def host(tmp_path):
    return FleetHost(tmp_path)


def test_records_without_value_equality_take_the_servers_rename_and_delete(host):
    host.add_server_browser("srv-1", "before")
    host.add_server_browser("srv-2", "doomed")
    modules = host.modules(
        {**LIVENESS, "tide_loom_cli.registry": {"Registry": registry_of_fresh_plain_records(host)}}
    )
    with hosted_by(FLEET, modules) as fleet:
        fleet._get_registry()  # the first run seeds the registry with the server's browsers
        assert sorted(host.browsers) == ["srv-1", "srv-2"]
        host.server["srv-1"]["name"] = "after"  # another client renamed one, deleted the other
        del host.server["srv-2"]
        response, failed = host.run(fleet.browser_list)

    assert not failed, vars(response)
    assert sorted(host.browsers) == ["srv-1"]
    assert host.browsers["srv-1"].name == "after"


def test_a_listing_of_several_pages_drops_nothing_without_a_single_browser_read(host):
    ids = [f"srv-{n:03d}" for n in range(PAGE + 1)]
    for browser_id in ids:
        host.add_server_browser(browser_id, browser_id)
    changes = []
    manager = manager_changing_the_account_before_page_two(host, changes)
    with hosted_by(
        FLEET, host.modules({**LIVENESS, "tide_loom_kernel": {"BrowserManager": manager}})
    ) as fleet:
        fleet._get_registry()
        host.run(fleet.browser_list)
        assert sorted(host.browsers) == ids
        # A browser of page 1 deleted and one created: the last slides onto page 1, read already.
        changes += [lambda: host.server.pop(ids[5]),
                    lambda: host.add_server_browser("srv-new", "new")]  # fmt: skip
        response, failed = host.run(fleet.browser_list)

    assert not failed, vars(response)
    assert ids[-1] in host.browsers
    assert "srv-new" in host.browsers
