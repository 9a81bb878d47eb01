"""`browser import-profile` through the command line: a local and a managed source copied into
a chrome or stealth browser, the checks before the copy (a browser never imports into itself),
and the target's operations lock shared by concurrent command lines."""

from __future__ import annotations

import asyncio
import os
import subprocess
from pathlib import Path

import pytest
from support.chrome_layout import cookie_database
from support.command_line import console_script, refused, run_cli
from support.polling import eventually
from tide_loom_cli.browser_liveness import acquire_ops_lock, record_session_browser
from tide_loom_cli.conf.paths import browser_profile_dir
from tide_loom_cli.enums import BrowserType

from .import_setup import COOKIES, browser, cookies_in, local_source, managed_source

EXPECTED = sorted(COOKIES)


def import_profile(browser_id, profile_id, *options):
    return run_cli("browser", "import-profile", browser_id, profile_id, *options)


def test_local_profile_into_a_chrome_browser(fleet, chrome_home):
    profile_id, _ = local_source(chrome_home)
    target = browser(BrowserType.CHROME, "target")
    outcome = import_profile(target, profile_id)
    assert outcome.exit_code == 0, outcome.stdout
    assert outcome.answer == {"channel": "chrome_profile", "cookies_count": 2,
                              "ls_domains_count": 1, "files_copied": 3, "dirs_copied": 2,
                              "warnings": []}  # fmt: skip
    assert cookies_in(browser_profile_dir(target)) == EXPECTED


def test_managed_profile_into_a_stealth_browser(fleet):
    source = managed_source()
    target = browser(BrowserType.STEALTH, "target")
    outcome = import_profile(target, f"browser:{source}")
    assert outcome.exit_code == 0, outcome.stdout
    assert (outcome.answer["channel"], outcome.answer["cookies_count"]) == ("stealth_profile", 2)
    assert cookies_in(browser_profile_dir(target)) == EXPECTED


# --- checks before the copy -------------------------------------------------------------------


def test_unknown_profile_is_reported_before_the_browser_is_looked_up(fleet, chrome_home):
    local_source(chrome_home)  # the registry exists
    message = refused(import_profile("no-such-browser", "local_nothing"),
                      "REGISTRY_PROFILE_SOURCE_NOT_FOUND")  # fmt: skip
    assert message == ('Profile "local_nothing" not found. Run "browser list-profiles" to see '
                       "available profiles.")  # fmt: skip


def test_unknown_browser_is_reported(fleet, chrome_home):
    profile_id, _ = local_source(chrome_home)
    message = refused(import_profile("nope", profile_id), "REGISTRY_BROWSER_NOT_FOUND")
    assert message == 'Browser "nope" not found. Run "browser list" to see available browsers.'


def test_chrome_direct_browser_is_no_target(fleet, chrome_home, live_pid):
    profile_id, _ = local_source(chrome_home)
    target = browser(BrowserType.CHROME_DIRECT, "mine")
    record_session_browser("work", target, pid=live_pid)  # not even the idle check runs
    assert refused(import_profile(target, profile_id), "REGISTRY_UNSUPPORTED_TARGET") == (
        "Cannot import into a chrome-direct browser. chrome-direct can only be used as a source "
        "profile."
    )


@pytest.mark.parametrize("target_type", [BrowserType.CHROME, BrowserType.STEALTH])
def test_browser_never_imports_its_own_profile(fleet, target_type):
    target = browser(target_type, "self")
    before = sorted(browser_profile_dir(target).parent.glob("*"))
    message = refused(import_profile(target, f"browser:{target}"), "REGISTRY_INVALID_PARAM")
    assert message.startswith(f'Cannot import browser "{target}"\'s own profile into itself.')
    assert sorted(browser_profile_dir(target).parent.glob("*")) == before
    assert not browser_profile_dir(target).exists()


def test_target_in_use_is_refused(fleet, chrome_home, live_pid):
    profile_id, _ = local_source(chrome_home)
    target = browser(BrowserType.CHROME, "target")
    record_session_browser("work", target, pid=live_pid)
    refused(import_profile(target, profile_id), "REGISTRY_BROWSER_RUNNING")
    assert cookies_in(browser_profile_dir(target)) == []


@pytest.mark.parametrize(
    "source_type, imported",
    [(BrowserType.CHROME, False), (BrowserType.STEALTH, True)],
)
def test_managed_source_in_use_is_refused_unless_stealth(fleet, live_pid, source_type, imported):
    source = browser(source_type, "busy source")
    source_profile = browser_profile_dir(source)
    cookie_database(source_profile / "Network" / "Cookies", COOKIES)
    target = browser(BrowserType.CHROME, "target")
    record_session_browser("work", source, pid=live_pid)
    outcome = import_profile(target, f"browser:{source}")
    if imported:
        assert outcome.exit_code == 0, outcome.stdout
        assert cookies_in(browser_profile_dir(target)) == EXPECTED
    else:
        assert '"busy source"' in refused(outcome, "REGISTRY_BROWSER_RUNNING")
        assert cookies_in(browser_profile_dir(target)) == []


# --- Chrome running in a local source (outside the Windows-only check) -------------------------


def test_running_chrome_is_refused_with_the_command_that_allows_it(fleet, chrome_home, live_pid):
    profile_id, _ = local_source(chrome_home)
    target = browser(BrowserType.CHROME, "target")
    chrome_home.mark_running(live_pid, active=["Default"])
    message = refused(import_profile(target, profile_id), "REGISTRY_BROWSER_RUNNING")
    assert message.endswith(
        f"run: tide-loom browser import-profile {target} {profile_id} --allow-restart-chrome"
    )
    allowed = import_profile(target, profile_id, "--allow-restart-chrome")
    assert allowed.exit_code == 0, allowed.stdout
    assert allowed.answer["warnings"] == [
        "Chrome was running with the source profile: a snapshot of its data was copied."
    ]


# --- two command lines, one browser -----------------------------------------------------------


def start_import(tmp_path: Path, name: str, target: str, profile_id: str):
    log = tmp_path / f"{name}.stderr"
    with log.open("wb") as stderr:
        process = subprocess.Popen(
            [str(console_script()), "--verbose", "browser", "import-profile", target, profile_id],
            stdout=subprocess.PIPE, stderr=stderr, env=dict(os.environ),
        )  # fmt: skip
    return process, log


def waiting(log: Path) -> bool:
    return "Waiting for another command working on browser" in log.read_text()


async def test_concurrent_imports_into_one_browser_take_turns(fleet, chrome_home, tmp_path):
    profile_id, _ = local_source(chrome_home)
    target = browser(BrowserType.CHROME, "target")
    started = []
    try:
        with acquire_ops_lock(target):  # another command line is working on the browser
            started = [start_import(tmp_path, name, target, profile_id) for name in "ab"]
            for _, log in started:
                await eventually(lambda log=log: waiting(log), timeout=60)
            assert cookies_in(browser_profile_dir(target)) == []  # neither copied yet
        for process, log in started:
            stdout, _ = await asyncio.to_thread(process.communicate, timeout=60)
            assert process.returncode == 0, log.read_text()
            assert b'"cookies_count": 2' in stdout
    finally:
        for process, _ in started:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert cookies_in(browser_profile_dir(target)) == EXPECTED
    assert [p.name for p in browser_profile_dir(target).parent.iterdir()] == [target]
