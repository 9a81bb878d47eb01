"""A new browser's name must not repeat the name of a browser listed beside it: one of the same
API key, or one tied to no key."""

from __future__ import annotations

import pytest
from tide_loom_cli.registry import Registry, RegistryDuplicateBrowserNameError

MINE, THEIRS = "hash-mine", "hash-theirs"


@pytest.fixture
def registry(tmp_path):
    return Registry(registry_path=tmp_path / "registry.db")


def _server_record(registry, browser_id, name, key_hash):
    registry.sync_browser_from_server(
        browser_id=browser_id, name=name, desc="", mode="normal", proxy_type=None,
        dynamic_proxy=None, custom_proxy=None, static_proxy_id=None, api_key_hash=key_hash,
    )  # fmt: skip


@pytest.mark.parametrize(
    "existing_hash, new_hash, refused",
    [
        (None, None, True),
        (None, MINE, True),
        (MINE, MINE, True),
        (MINE, None, True),  # a browser of no key is listed with every key's browsers
        (THEIRS, MINE, False),
    ],
)
def test_a_name_in_the_same_listing_is_refused(registry, existing_hash, new_hash, refused):
    _server_record(registry, "first", "shop", existing_hash)
    fields = dict(type="stealth", name="shop", remote_browser_id="second", api_key_hash=new_hash)
    if not refused:
        assert registry.create_browser(**fields).id == "second"
        return
    with pytest.raises(RegistryDuplicateBrowserNameError, match='"shop" already exists .id=first'):
        registry.create_browser(**fields)
    assert registry.get_browser("second") is None


def test_recording_a_synced_browser_again_is_not_a_duplicate(registry):
    _server_record(registry, "srv-1", "shop", MINE)
    record = registry.create_browser(type="stealth", name="shop", desc="mine",
                                     remote_browser_id="srv-1", api_key_hash=MINE)  # fmt: skip
    assert (record.id, record.desc) == ("srv-1", "mine")


def test_the_server_may_hold_two_browsers_of_one_name(registry):
    _server_record(registry, "a", "shop", MINE)
    _server_record(registry, "b", "shop", MINE)
    assert registry.get_browser("b").name == "shop"
