"""An imported profile reaches the real browser. A cookie that a real Chromium set in its own
profile, imported through the console script (`browser import-profile`, `browser create
--source-profile`), is a cookie of the browser that then opens on a real Chromium, read over
DevTools; imported from that browser, once it has run, into another, it is that one's too."""

from __future__ import annotations

import json
import time

import pytest
from support.chrome_layout import CHROMIUM as CHROMIUM_USER_DATA
from support.console_script import run_console_script
from support.polling import wait_until
from support.processes import kill_session, session_members
from support.real_chromium import CHROMIUM_ARGS, chromium_on, chromium_program, devtools
from support.sessions import kill_servers_of, servers_of

from .session_commands import URL

SESSION = "imports"
COOKIE = {"name": "sid", "value": "signed-in", "domain": "shop.example", "path": "/",
          "expires": time.time() + 86400}  # fmt: skip


@pytest.fixture
def chromium() -> str:
    return chromium_program()


@pytest.fixture
def opened_browsers():
    """The browsers the test opened: what is left of them, and of the session's server, is
    killed at the end."""
    started: list[int] = []
    yield started
    kill_servers_of(SESSION)
    for session_id in started:
        kill_session(session_id)


def run(*args: str, env: dict[str, str] | None = None) -> dict:
    ran = run_console_script(*args, env=env)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return json.loads(ran.stdout)


def create(name: str, *options: str) -> dict:
    return run("browser", "create", "--type", "stealth", "--name", name, "--desc", "", *options)


def open_on_chromium(browser_id: str, chromium: str, opened: list[int]) -> int:
    """Open the browser in the session on a real Chromium; its DevTools port."""
    env = {"TIDE_LOOM_STANDIN_KERNEL_MODE": "exec", "TIDE_LOOM_STANDIN_KERNEL_EXEC": chromium,
           "TIDE_LOOM_STANDIN_KERNEL_EXEC_ARGS": CHROMIUM_ARGS}  # fmt: skip
    answer = run("--session", SESSION, "browser", "open", browser_id, URL, env=env)
    opened.append(answer["browser_pid"])
    assert "Chrome/" in devtools(answer["cdp_port"], "Browser.getVersion")["product"]
    return answer["cdp_port"]


def close_session(opened: list[int]) -> None:
    """Close the session: its browser saves its profile and ends."""
    assert run("session", "close", SESSION) == {"session_name": SESSION, "closed": True}
    wait_until(lambda: servers_of(SESSION) == [], timeout=60, what="the session's server ended")
    wait_until(lambda: session_members(opened[-1]) == [], timeout=60, what="the browser ended")


def cookies(port: int) -> list[tuple[str, str, str]]:
    found = devtools(port, "Storage.getCookies")["cookies"]
    return [(cookie["domain"], cookie["name"], cookie["value"]) for cookie in found]


@pytest.mark.parametrize("seeding", ["import-profile", "create --source-profile"])
def test_a_cookie_chromium_set_is_the_cookie_of_the_browser_it_was_imported_into(
    account, chrome_home, chromium, opened_browsers, seeding
):
    # The user's Chromium sets the cookie and, closed, writes it to its store (encrypted).
    with chromium_on(chromium, chrome_home.user_data_dir(CHROMIUM_USER_DATA)) as port:
        devtools(port, "Storage.setCookies", {"cookies": [COOKIE]})
    [local] = run("browser", "list-profiles")["local_profiles"]
    if seeding == "import-profile":
        first = create("first")["id"]
        assert run("browser", "import-profile", first, local["profile_id"])["cookies_count"] == 1
    else:
        created = create("first", "--source-profile", local["profile_id"])
        first = created["id"]
        assert created["imported_cookies"] == 1
    expected = (COOKIE["domain"], COOKIE["name"], COOKIE["value"])

    assert cookies(open_on_chromium(first, chromium, opened_browsers)) == [expected]

    close_session(opened_browsers)  # a browser that has run is a source like any other
    second = create("second")["id"]
    assert run("browser", "import-profile", second, f"browser:{first}")["cookies_count"] == 1
    assert cookies(open_on_chromium(second, chromium, opened_browsers)) == [expected]
