"""What a profile id names: a local Chrome profile, or a browser's profile."""

from __future__ import annotations

import pytest
from tide_loom_cli.conf.paths import browser_profile_dir, registry_path
from tide_loom_cli.profile.sources import ProfileSource, resolve_profile
from tide_loom_cli.registry import Registry


@pytest.fixture
def registry():
    return Registry(registry_path=registry_path())


def test_nothing_resolves_before_the_registry_exists(chrome_home):
    chrome_home.add_profile("Default")
    assert resolve_profile("browser:b1") is None
    assert resolve_profile("local_x") is None
    assert not registry_path().exists()


def test_a_local_profile_resolves_by_its_registry_id(chrome_home, registry):
    path = chrome_home.add_profile("Profile 1", name="Work")
    row = registry.upsert_profile(path=str(path), browser_name="Google Chrome")
    assert resolve_profile(row["id"]) == ProfileSource("local", row["id"], str(path), "Work")
    assert resolve_profile("local_unknown") is None
    path.rename(path.with_name("Profile 9"))  # gone from where it was listed
    assert resolve_profile(row["id"]) is None


def test_managed_profiles_live_where_their_browser_starts(registry):
    chrome = registry.create_browser(type="chrome", name="C")
    stealth = registry.create_browser(type="stealth", name="S", remote_browser_id="srv-1")
    assert resolve_profile(f"browser:{chrome.id}") == ProfileSource(
        "managed", f"browser:{chrome.id}", str(browser_profile_dir(chrome.id)), "C"
    )
    assert resolve_profile("browser:srv-1") == ProfileSource(
        "managed", "browser:srv-1", str(browser_profile_dir("srv-1")), "S"
    )
    assert stealth.id == "srv-1"


@pytest.mark.parametrize("profile_id", ["browser:unknown", "browser:", "browser:../x", "Default"])
def test_unknown_ids_resolve_to_nothing(registry, profile_id):
    registry.create_browser(type="chrome", name="C")
    assert resolve_profile(profile_id) is None


def test_a_chrome_direct_browser_stands_for_the_chrome_profile_it_drives(chrome_home, registry):
    path = chrome_home.add_profile("Default", name="Personal")
    row = registry.upsert_profile(path=str(path), browser_name="Google Chrome")
    direct = registry.create_browser(type="chrome-direct", name="Mine", source_profile=row["id"])
    assert resolve_profile(f"browser:{direct.id}") == ProfileSource(
        "local", f"browser:{direct.id}", str(path), "Mine"
    )
    looping = registry.create_browser(
        type="chrome-direct", name="Loop", source_profile=f"browser:{direct.id}"
    )
    assert resolve_profile(f"browser:{looping.id}") is None
