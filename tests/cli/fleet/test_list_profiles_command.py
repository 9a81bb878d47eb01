"""`browser list-profiles` through the command line: the Chrome profiles discovered on this
machine (stored in the registry with stable ids, stale ones pruned) and the managed browsers
whose profile can seed another browser."""

from __future__ import annotations

import pytest
from support.chrome_layout import CHROMIUM
from support.command_line import local_registry, run_cli
from tide_loom_cli.conf.paths import browser_profile_dir
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.registry import compute_api_key_hash

from .conftest import API_KEY

HASH = compute_api_key_hash(API_KEY)


def list_profiles():
    outcome = run_cli("browser", "list-profiles")
    assert outcome.exit_code == 0, outcome.stdout
    return outcome.answer


def local_item(profile_id, path, name, browser, email=None):
    return {"profile_id": profile_id, "profile_name": name, "source_type": "local",
            "browser_name": browser, "account_email": email, "browser_id": None, "desc": None,
            "path": str(path)}  # fmt: skip


def managed_item(browser, desc=None):
    path = str(browser_profile_dir(browser.id))
    return {"profile_id": f"browser:{browser.id}", "profile_name": browser.name,
            "source_type": "managed", "browser_name": browser.name, "account_email": None,
            "browser_id": browser.id, "desc": desc, "path": path}  # fmt: skip


def stored_ids():
    registry = local_registry()
    return {
        row["path"]: row["id"]
        for row in (
            registry.get_profile(p["profile_id"]) for p in list_profiles()["local_profiles"]
        )
    }


def test_local_and_managed_profiles_are_listed(fleet, server_account, chrome_home):
    work = chrome_home.add_profile("Profile 1", name="Work", email="me@example.com")
    default = chrome_home.add_profile("Default", name="Personal")
    other = chrome_home.add_profile("Default", name="Tinkering", user_data=CHROMIUM)
    registry = local_registry()
    chrome = registry.create_browser(type=BrowserType.CHROME, name="shop", desc="for shopping")
    stealth = registry.create_browser(type=BrowserType.STEALTH, name="bot", desc="",
                                      remote_browser_id="br-1", api_key_hash=HASH)  # fmt: skip
    registry.create_browser(type=BrowserType.STEALTH, name="hidden", mode="private")
    registry.create_browser(type=BrowserType.CHROME, name="incognito", mode="private")
    registry.create_browser(type=BrowserType.CHROME_DIRECT, name="mine")

    answer = list_profiles()
    ids = [p["profile_id"] for p in answer["local_profiles"]]
    assert answer == {
        "local_profiles": [
            local_item(ids[0], default, "Personal", "Google Chrome"),
            local_item(ids[1], work, "Work", "Google Chrome", "me@example.com"),
            local_item(ids[2], other, "Tinkering", "Chromium"),
        ],
        "managed_profiles": [managed_item(chrome, "for shopping"), managed_item(stealth)],
        "total": 5,
    }
    assert len(set(ids)) == 3
    assert [p["profile_id"] for p in list_profiles()["local_profiles"]] == ids  # ids are stable


def test_profiles_no_longer_found_are_pruned(fleet, server_account, chrome_home):
    kept = str(chrome_home.add_profile("Default"))
    gone = chrome_home.add_profile("Profile 2")
    before = stored_ids()
    (gone / "Preferences").unlink()
    gone.rmdir()
    assert stored_ids() == {kept: before[kept]}
    assert local_registry().get_profile(before[str(gone)]) is None


def test_nothing_discovered_prunes_every_stored_profile(fleet, server_account, chrome_home):
    stored = local_registry().upsert_profile(path="/nowhere/Default", browser_name="Chrome")
    answer = list_profiles()
    assert (answer["local_profiles"], answer["total"]) == ([], 0)
    assert local_registry().get_profile(stored["id"]) is None


@pytest.mark.parametrize("with_key, listed", [(True, ["unowned", "mine"]), (False, ["unowned"])])
def test_managed_browsers_are_those_of_the_current_key(fleet, standin_server, server_account,
                                                       tide_loom_home, chrome_home, with_key,
                                                       listed):  # fmt: skip
    registry = local_registry()
    registry.create_browser(type=BrowserType.CHROME, name="unowned")
    registry.create_browser(type=BrowserType.STEALTH, name="mine", remote_browser_id="br-1",
                            api_key_hash=HASH)  # fmt: skip
    registry.create_browser(type=BrowserType.STEALTH, name="theirs", remote_browser_id="br-2",
                            api_key_hash=compute_api_key_hash("another-key"))  # fmt: skip
    if not with_key:
        (tide_loom_home / "settings.json").unlink()
    assert [p["profile_name"] for p in list_profiles()["managed_profiles"]] == listed
