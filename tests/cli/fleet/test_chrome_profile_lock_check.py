"""The import's Chrome profile lock check, which runs for a local source on Windows only
(`sys.platform` patched to "win32"): what it says about the Chrome running in the source's
user-data directory, and the sources it leaves alone."""

from __future__ import annotations

import os
import sys

import pytest
from support.command_line import local_registry, run_cli
from tide_loom_cli.conf.paths import browser_profile_dir
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.profile import transfer
from tide_loom_cli.profile.sources import ProfileSource

from .import_setup import (
    COOKIES,
    browser,
    cookies_in,
    local_source,
    managed_source,
    stored_profile,
)

SUBJECT_UNKNOWN = ('Chrome is running in the same User Data directory as source profile '
                   '"Personal", but the active profile could not be determined. ')  # fmt: skip
SUBJECT_OTHERS = ('Other Chrome profiles are running in the same User Data directory as source '
                  'profile "Personal". ')  # fmt: skip
HINT_ALL = "Close Chrome windows/processes using this User Data directory before importing."
HINT_OTHERS = "Close the other active Chrome profile windows/processes before importing."


@pytest.fixture
def on_windows(monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")


@pytest.fixture
def target(fleet):
    return browser(BrowserType.CHROME, "target")


def import_profile(target, profile_id, *options):
    return run_cli("browser", "import-profile", target, profile_id, *options)


def refusal(outcome):
    assert outcome.exit_code == 1, outcome.stdout
    assert outcome.answer["error_name"] == "REGISTRY_BROWSER_RUNNING"
    return outcome.answer["error"]


@pytest.mark.parametrize(
    "active, subject, hint, details",
    [
        ([], SUBJECT_UNKNOWN, HINT_ALL, ""),
        (["Default"], SUBJECT_UNKNOWN, HINT_ALL, " Detected active profiles: Default."),
        (["Default", "Profile 1", "Profile 2"], SUBJECT_OTHERS, HINT_OTHERS,
         " Detected active profiles: Default, Profile 1, Profile 2."
         " Conflicting profile paths: {root}/Profile 1, {root}/Profile 2."),
    ],
)  # fmt: skip
def test_chrome_running_in_the_user_data_directory_is_refused(chrome_home, live_pid, target,
                                                              on_windows, active, subject, hint,
                                                              details):  # fmt: skip
    profile_id, path = local_source(chrome_home)
    chrome_home.mark_running(live_pid, active=active)
    root = chrome_home.user_data_dir()
    message = refusal(import_profile(target, profile_id, "--allow-restart-chrome"))
    assert message == (f"{subject}{hint} Source profile path: {path}."
                       + details.format(root=root))  # fmt: skip
    assert cookies_in(browser_profile_dir(target)) == []


def test_locked_profile_without_a_user_data_root_is_refused(chrome_home, live_pid, target,
                                                            on_windows):  # fmt: skip
    loose = chrome_home.home / "loose"  # no "Local State": no user-data root
    (loose / "Default").mkdir(parents=True)
    (loose / "Default" / "Preferences").write_text("{}")
    os.symlink(f"{os.uname().nodename}-{live_pid}", loose / "SingletonLock")
    profile_id = stored_profile(loose / "Default")
    message = refusal(import_profile(target, profile_id, "--allow-restart-chrome"))
    assert message == (SUBJECT_UNKNOWN.replace('"Personal"', '"Default"') + HINT_ALL
                       + f" Source profile path: {loose / 'Default'}.")  # fmt: skip


def test_no_conflict_passes(chrome_home, dead_pid, target, on_windows):
    profile_id, _ = local_source(chrome_home)
    chrome_home.mark_running(dead_pid, active=["Default"])  # Chrome crashed: its mark is stale
    outcome = import_profile(target, profile_id)
    assert outcome.exit_code == 0, outcome.stdout
    assert cookies_in(browser_profile_dir(target)) == sorted(COOKIES)


def local_source_named(monkeypatch, path, profile_id):
    """The profile module resolves ``profile_id`` to the local profile at ``path``."""
    source = ProfileSource("local", profile_id, str(path), "Personal")
    monkeypatch.setattr(transfer, "resolve_profile", lambda wanted: source)


@pytest.mark.parametrize(
    "browser_type, prefix, exempt",
    [
        (BrowserType.CHROME_DIRECT, "browser:", True),
        (BrowserType.CHROME_DIRECT, "tideloom_profile_", True),
        (BrowserType.CHROME_DIRECT, "browser:tideloom_profile_", True),
        (BrowserType.CHROME, "browser:", False),
        (BrowserType.CHROME, "tideloom_profile_", False),
        (BrowserType.CHROME_DIRECT, "", False),  # no prefix: never looked up
    ],
)
def test_chrome_direct_browsers_own_profile_is_exempt(chrome_home, live_pid, target, on_windows,
                                                      monkeypatch, browser_type, prefix,
                                                      exempt):  # fmt: skip
    _, path = local_source(chrome_home)
    named = local_registry().create_browser(type=browser_type, name="mine").id
    local_source_named(monkeypatch, path, prefix + named)
    chrome_home.mark_running(live_pid, active=["Default", "Profile 1"])
    outcome = import_profile(target, prefix + named, "--allow-restart-chrome")
    if exempt:
        assert outcome.exit_code == 0, outcome.stdout
        assert cookies_in(browser_profile_dir(target)) == sorted(COOKIES)
    else:
        assert refusal(outcome).startswith(SUBJECT_OTHERS)


def test_managed_source_is_never_checked(chrome_home, live_pid, target, on_windows):
    source = managed_source()
    chrome_home.add_profile("Default")
    chrome_home.mark_running(live_pid, active=["Default", "Profile 1"])
    outcome = import_profile(target, f"browser:{source}")
    assert outcome.exit_code == 0, outcome.stdout


def test_off_windows_the_check_does_not_run(chrome_home, live_pid, target):
    profile_id, _ = local_source(chrome_home)
    chrome_home.mark_running(live_pid, active=["Default", "Profile 1"])
    outcome = import_profile(target, profile_id, "--allow-restart-chrome")
    assert outcome.exit_code == 0, outcome.stdout  # the transfer notes the snapshot instead
    assert outcome.answer["warnings"]
