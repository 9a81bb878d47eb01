"""Local Chrome profiles: what discovery finds, and when a running Chrome holds them."""

from __future__ import annotations

import logging
import os

import pytest
from support.chrome_layout import CHROMIUM
from tide_loom_cli.profile.chrome_profiles import (
    chrome_is_running_in,
    chrome_profile_import_has_conflict,
    chrome_user_data_root_for_profile,
    discover_local_profiles,
    is_chrome_profile_locked,
    local_profile_at,
)


def test_discovery_lists_every_profile_of_every_channel(chrome_home, tmp_path):
    root = chrome_home.user_data_dir()
    chrome_home.add_profile("Profile 10", name="Ten")
    chrome_home.add_profile("Default", name="Personal", email="me@example.com")
    chrome_home.add_profile("Profile 2", listed=False)  # new: only its Preferences show it
    chrome_home.add_profile("Profile 1", name="Other", user_data=CHROMIUM)
    (root / "Profile 3").mkdir()  # neither listed nor a profile yet
    for name in ("System Profile", "Guest Profile"):
        chrome_home.add_profile(name, listed=False)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "Preferences").write_text("{}")
    os.symlink(elsewhere, root / "Profile 4")
    state = chrome_home.local_state()
    state["profile"]["info_cache"]["Profile 9"] = {"name": "deleted since"}
    chrome_home.write_local_state(state)

    found = [
        (p.browser_name, p.directory_name, p.profile_name, p.account_email, p.source_type)
        for p in discover_local_profiles()
    ]
    assert found == [
        ("Google Chrome", "Default", "Personal", "me@example.com", "local"),
        ("Google Chrome", "Profile 2", "Profile 2", None, "local"),
        ("Google Chrome", "Profile 10", "Ten", None, "local"),
        ("Chromium", "Profile 1", "Other", None, "local"),
    ]
    assert discover_local_profiles()[0].path == str(root / "Default")


def test_unreadable_local_state_still_finds_profile_directories(chrome_home, caplog):
    chrome_home.add_profile("Default", name="Personal")
    (chrome_home.user_data_dir() / "Local State").write_text("{broken")
    with caplog.at_level(logging.WARNING, logger="tide_loom_cli.profile.chrome_profiles"):
        [profile] = discover_local_profiles()
    assert (profile.directory_name, profile.profile_name) == ("Default", "Default")
    assert "Local State" in caplog.records[0].getMessage()


def test_no_chrome_no_profiles(chrome_home):
    assert discover_local_profiles() == []


def test_a_profile_is_described_from_its_user_data_directory(chrome_home, tmp_path):
    profile = chrome_home.add_profile("Profile 1", name="Work", email="w@example.com")
    assert chrome_user_data_root_for_profile(profile) == chrome_home.user_data_dir()
    described = local_profile_at(str(profile))
    assert (described.browser_name, described.profile_name, described.account_email) == (
        "Google Chrome",
        "Work",
        "w@example.com",
    )
    loose = tmp_path / "loose" / "Default"
    loose.mkdir(parents=True)
    assert chrome_user_data_root_for_profile(loose) is None
    assert local_profile_at(loose).profile_name == "Default"
    assert local_profile_at(tmp_path / "missing") is None


@pytest.mark.parametrize(
    "lock, running",
    [
        (None, False),
        ("live", True),
        ("dead", False),
        ("other-host", True),  # its process cannot be checked from here
        ("garbage", False),
    ],
)
def test_running_chrome_is_told_by_its_lock(chrome_home, live_pid, dead_pid, lock, running):
    root = chrome_home.add_profile("Default").parent
    if lock in ("live", "dead"):
        chrome_home.mark_running(live_pid if lock == "live" else dead_pid)
    elif lock == "other-host":
        chrome_home.mark_running(live_pid, host="another-machine")
    elif lock == "garbage":
        os.symlink("no pid here", root / "SingletonLock")
    assert chrome_is_running_in(root) is running
    assert is_chrome_profile_locked(root / "Default") is running


def test_conflict_names_the_other_open_profiles(chrome_home, live_pid):
    chrome_home.add_profile("Default")
    root = chrome_home.user_data_dir()
    assert chrome_profile_import_has_conflict(root, "Default") == (False, [], [])
    chrome_home.mark_running(live_pid, active=["Default", "Profile 1"])
    assert chrome_profile_import_has_conflict(root, "Default") == (
        True,
        ["Default", "Profile 1"],
        ["Profile 1"],
    )
    state = chrome_home.local_state()
    del state["profile"]["last_active_profiles"]
    chrome_home.write_local_state(state)
    assert chrome_profile_import_has_conflict(root, "Default") == (True, [], [])
