"""Where Chrome's user-data directories are looked for, per platform."""

from __future__ import annotations

import sys

import pytest
from tide_loom_cli.session.drivers.chrome_discovery import (
    chrome_user_data_dirs,
    get_default_chrome_user_data_dir,
)


@pytest.mark.parametrize(
    "platform, stable, chromium",
    [
        ("linux", ".config/google-chrome", ".config/chromium"),
        ("darwin", "Library/Application Support/Google/Chrome",
         "Library/Application Support/Chromium"),
        ("win32", "AppData/Local/Google/Chrome/User Data", "AppData/Local/Chromium/User Data"),
    ],
)  # fmt: skip
def test_standard_locations_under_the_home_directory(
    chrome_home, monkeypatch, platform, stable, chromium
):
    monkeypatch.setattr(sys, "platform", platform)
    assert get_default_chrome_user_data_dir() is None
    assert chrome_user_data_dirs() == []
    (chrome_home.home / chromium).mkdir(parents=True)
    assert get_default_chrome_user_data_dir() is None  # Chromium is not Chrome
    (chrome_home.home / stable).mkdir(parents=True)
    assert get_default_chrome_user_data_dir() == chrome_home.home / stable
    found = [(d.browser_name, d.path) for d in chrome_user_data_dirs()]
    assert found == [
        ("Google Chrome", chrome_home.home / stable),
        ("Chromium", chrome_home.home / chromium),
    ]


def test_windows_uses_local_app_data(chrome_home, monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setenv("LOCALAPPDATA", str(tmp_path / "local"))
    stable = tmp_path / "local" / "Google" / "Chrome" / "User Data"
    stable.mkdir(parents=True)
    assert get_default_chrome_user_data_dir() == stable


def test_a_file_in_place_of_the_directory_is_not_chrome(chrome_home):
    path = chrome_home.user_data_dir()
    path.parent.mkdir(parents=True)
    path.write_text("")
    assert get_default_chrome_user_data_dir() is None
