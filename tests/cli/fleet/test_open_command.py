"""`browser open` through the command line: its checks in their order, a stealth browser's
preparation, and the open parameters it hands to the command runner."""

from __future__ import annotations

import json

import pytest
from support.command_line import run_cli
from tide_loom_cli import command_runner
from tide_loom_cli.conf.paths import browser_profile_dir, registry_path
from tide_loom_cli.models import CliResponse
from tide_loom_cli.session.actions import Action

PROXY_URL = "http://user:secret@proxy.example:8080"


@pytest.fixture
def handed(fleet, monkeypatch):
    """What the command hands to `run_command`: (action, params, keywords) per call."""
    calls = []

    def run_command(ctx, action, params, **keywords):
        calls.append((action, params, keywords))

    monkeypatch.setattr(fleet, "run_command", run_command)
    return calls


@pytest.fixture
def registry(fleet):
    return fleet._get_registry()


def open_(*args, session="work"):
    options = ["--session", session] if session is not None else []
    return run_cli(*options, "browser", "open", *args)


def updates(server):
    return server.browser_resources.received("browser_update")


def test_a_chrome_browser(registry, handed):
    browser = registry.create_browser(type="chrome", name="c", desc="d", mode="private")
    ran = open_(browser.id, "https://example.com/a b", "--headed")
    assert ran.exit_code == 0, ran.stdout
    [(action, params, keywords)] = handed
    assert (action, keywords) == (Action.OPEN, {"allow_create": True})
    assert params.model_dump() == {
        "url": "https://example.com/a b", "browser_type": "chrome", "headed": True,
        "private": False, "browser_id": browser.id,
        "profile_dir": str(browser_profile_dir(browser.id)), "browser_name": "c",
        "browser_description": "d", "browser_mode": "private", "proxy_type": None,
        "dynamic_proxy": None, "custom_proxy": None, "static_proxy_id": None,
        "auto_dialog": True, "allow_restart_chrome": False,
        "restart_confirmation_command": (
            f"tide-loom --session work browser open {browser.id} 'https://example.com/a b' "
            "--allow-restart-chrome"
        ),
        "profile_directory": None, "idle_timeout": None, "session_limit": None,
        "browser_reuse_policy": "allow",
    }  # fmt: skip


@pytest.mark.parametrize(
    "session, url, line",
    [
        ("work", "about:blank", "tide-loom --session work browser open {id} about:blank "
                                "--allow-restart-chrome"),
        ("my work", "", "tide-loom --session 'my work' browser open {id} '' "
                        "--allow-restart-chrome"),
        ("it's", "https://a.example/?q=$(x)",
         "tide-loom --session 'it'\"'\"'s' browser open {id} 'https://a.example/?q=$(x)' "
         "--allow-restart-chrome"),
    ],
)  # fmt: skip
def test_the_restart_line_is_quoted_for_a_posix_shell(registry, handed, session, url, line):
    browser = registry.create_browser(type="chrome-direct", name="d")
    ran = open_(browser.id, url, "--headed", "--allow-restart-chrome", session=session)
    assert ran.exit_code == 0, ran.stdout
    [(_, params, _)] = handed
    assert params.restart_confirmation_command == line.format(id=browser.id)
    assert (params.allow_restart_chrome, params.headed) == (True, True)
    assert (params.profile_dir, params.browser_type, params.private) == (
        None, "chrome-direct", False,
    )  # fmt: skip


def test_global_options_reach_the_params(registry, handed):
    browser = registry.create_browser(type="chrome", name="c")
    assert run_cli("--session", "s", "--no-auto-dialog", "browser", "open", browser.id,
                   "about:blank").exit_code == 0  # fmt: skip
    [(_, params, _)] = handed
    assert params.auto_dialog is False


@pytest.mark.parametrize("mode, private", [("private", True), ("normal", False)])
def test_a_stealth_browser_pushes_its_proxy_first(fleet, server_account, handed, mode, private):
    browser_id = server_account.browser_resources.add(name="s")
    registry = fleet._get_registry()
    registry.create_browser(type="stealth", name="s", mode=mode, proxy_type=0,
                            dynamic_proxy="us", remote_browser_id=browser_id)  # fmt: skip
    ran = open_(browser_id, "about:blank")
    assert ran.exit_code == 0, ran.stdout
    [update] = updates(server_account)
    assert (update.browser_id, update.body["proxy_region"]) == (browser_id, "us")
    [(_, params, _)] = handed
    assert (params.private, params.browser_mode, params.profile_dir) == (private, mode, None)
    assert (params.proxy_type, params.dynamic_proxy) == (0, "us")


def test_a_stealth_browser_without_its_local_custom_proxy(fleet, server_account, handed):
    registry = fleet._get_registry()
    browser = registry.create_browser(type="stealth", name="s", proxy_type=1,
                                      remote_browser_id="srv-7")  # fmt: skip
    ran = open_(browser.id, "about:blank")
    assert ran.exit_code == 1
    assert ran.answer["error_code"] == 7004
    assert "`tide-loom browser update srv-7 --custom-proxy <proxy-url>`." in ran.answer["error"]
    assert updates(server_account) == [] and handed == []


def test_a_stealth_browser_needs_an_api_key(registry, standin_server, handed):
    browser = registry.create_browser(type="stealth", name="s", proxy_type=1)
    ran = open_(browser.id, "about:blank")
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 5002)
    assert handed == []


@pytest.mark.parametrize("session", [None, ""])
def test_no_session_is_refused_before_the_registry_is_opened(handed, session):
    ran = open_("any", "about:blank", session=session)
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 5003)
    assert ran.answer["error"] == (
        "--session <name> is required. Specify a session name to identify this browser session."
    )
    assert not registry_path().exists()


def test_a_missing_url_is_reported_after_the_registry_is_opened(handed):
    ran = open_("only-one")
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 5004)
    assert 'Run "browser list" to see available browsers.' in ran.answer["error"]
    assert registry_path().exists()


def test_an_unknown_browser(registry, handed):
    ran = open_("nope", "about:blank")
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7002)
    assert handed == []


def test_the_open_reaches_the_daemons_handler(registry, monkeypatch):
    browser = registry.create_browser(type="chrome", name="c")
    requests = []

    async def open_browser(request):
        requests.append(request)
        return CliResponse()

    monkeypatch.setattr(command_runner, "_load_open_handler", lambda: open_browser)
    ran = open_(browser.id, "about:blank", "--headed")
    assert ran.exit_code == 0, ran.stdout
    assert json.loads(ran.stdout) == {}
    [request] = requests
    assert request["globals"]["session"] == "work"
    assert request["command_params"] == {
        "browser_id": browser.id, "url": "about:blank", "headed": True,
        "allow_restart_chrome": False, "browser_reuse_policy": "allow",
    }  # fmt: skip
