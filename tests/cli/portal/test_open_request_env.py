"""The open path never reads another request's variables, and never waits for a forwarded
command to read its own: while a forwarded command's overlay holds its client's variables on one
thread, an open's parse, proxy push and session launch on another read the daemon's own (its
settings, its server, its proxies), and a push waiting for the server holds back no forwarded
command."""

from __future__ import annotations

import asyncio
import importlib
import os
import threading

import pytest
from support.daemon import daemon_request
from support.polling import wait_until
from tide_loom_cli.conf.settings import get_settings
from tide_loom_cli.enums import BrowserSource, BrowserType
from tide_loom_cli.registry import RegistryBrowser
from tide_loom_cli.session.actions.portal import OpenParams

CLIENT_KEY = "tl-key-of-another-client-0123456789"
DAEMON_KEY = "tl-key-of-the-daemon-0123456789"
STEALTH = RegistryBrowser(
    id="b1",
    name="Work",
    type=BrowserType.STEALTH,
    source=BrowserSource.SERVER,
    proxy_type=0,
    dynamic_proxy="us",
    created_at_ms=1,
    updated_at_ms=2,
)


class Registry:
    """The local registry with one stealth browser."""

    def open(self) -> Registry:
        return self

    def get_browser(self, browser_id):
        return STEALTH if browser_id == STEALTH.id else None


class ForwardedCommand:
    """A forwarded command holding its client's environment on a thread of its own until the
    block ends."""

    def __init__(self, monkeypatch, env: dict[str, str]) -> None:
        self.courier = importlib.import_module("tide_loom_cli.command_daemon.courier")
        self.inside, self.leave = threading.Event(), threading.Event()

        def hold(command, params):
            self.inside.set()
            self.leave.wait(60)

        monkeypatch.setattr(self.courier, "_handle_auth", hold)
        self.thread = threading.Thread(
            target=self.courier.handle_forwarded_command,
            args=("auth.login", daemon_request(env=env)),
        )

    def __enter__(self) -> ForwardedCommand:
        self.thread.start()
        assert self.inside.wait(30)
        return self

    def __exit__(self, *exc_info) -> None:
        self.leave.set()
        self.thread.join(30)


def push(portal, browser_id="b1"):
    open_params = OpenParams(
        url="x", browser_type="stealth", browser_id=browser_id, proxy_type=0, dynamic_proxy="us"
    )
    return asyncio.run(portal._sync_stealth_proxy_if_needed(open_params))


@pytest.mark.parametrize(
    ("browser_type", "daemon_key"), [(BrowserType.CHROME, None), (BrowserType.STEALTH, DAEMON_KEY)]
)
def test_an_opens_parse_reads_the_daemons_own_variables_beside_a_forwarded_command(
    portal, monkeypatch, no_env_settings, tide_loom_home, tmp_path, browser_type, daemon_key
):
    from tide_loom_cli.registry import Registry as LocalRegistry

    browser = LocalRegistry(registry_path=tide_loom_home / "registry.db").create_browser(
        type=browser_type, name="Work"
    )
    if daemon_key:
        monkeypatch.setenv("TIDE_LOOM_API_KEY", daemon_key)
    client_home = tmp_path / "client-home"
    client_env = {"TIDE_LOOM_API_KEY": CLIENT_KEY, "TIDE_LOOM_HOME": str(client_home)}
    request = {"globals": {}, "command_params": {"browser_id": browser.id, "url": "x"}}
    with ForwardedCommand(monkeypatch, client_env) as forwarded:
        open_params = portal._open_params(request, session_name="work")
        assert forwarded.thread.is_alive()

    assert open_params.browser_id == browser.id
    if browser_type == BrowserType.CHROME:
        assert open_params.profile_dir.startswith(str(tide_loom_home))
    # The gate adopted the daemon's key, never the client's; the client's home was never touched.
    assert get_settings().api_key == daemon_key
    assert not client_home.exists()


def first_parse(portal, browser_id):
    # The home has no registry yet: its first use asks the server for its browsers.
    request = {"globals": {}, "command_params": {"browser_id": browser_id, "url": "x"}}
    return portal._open_params(request, session_name="work")


@pytest.mark.parametrize("step", [push, first_parse])
def test_an_opens_server_calls_use_the_daemons_settings_beside_a_forwarded_command(
    portal, monkeypatch, no_env_settings, step
):
    from tide_loom_cli.conf.settings import save_api_key
    from tide_loom_kernel.standin.server import StandInServer

    save_api_key(DAEMON_KEY)
    with StandInServer() as daemons, StandInServer() as clients:
        browser_id = daemons.browser_resources.add("Work", proxy_type=0, proxy_region="us")
        monkeypatch.setenv("TIDE_LOOM_SERVER_URL", daemons.base_url)
        # The client's server, and its proxy for every address: neither may see a request.
        client_env = {
            "TIDE_LOOM_API_KEY": CLIENT_KEY,
            "TIDE_LOOM_SERVER_URL": clients.base_url,
            "HTTP_PROXY": clients.base_url,
            "http_proxy": clients.base_url,
            "NO_PROXY": "",
            "no_proxy": "",
        }
        with ForwardedCommand(monkeypatch, client_env) as forwarded:
            step(portal, browser_id)
            assert forwarded.thread.is_alive()

        [request] = [r for r in daemons.requests if r.method in ("GET", "PATCH", "PUT", "POST")]
        assert request.headers["authorization"] == f"Bearer {DAEMON_KEY}"
        assert clients.requests == []
    assert get_settings().api_key == DAEMON_KEY


def initial_environment(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/environ", "rb") as environ:
        raw = environ.read().split(b"\0")
    return dict(item.decode().split("=", 1) for item in raw if b"=" in item)


async def test_a_session_server_never_inherits_a_forwarded_commands_variables(
    sessions, process_guard, monkeypatch
):
    client_env = {"TIDE_LOOM_API_KEY": CLIENT_KEY, "TL_REQUEST": "forwarded"}
    with ForwardedCommand(monkeypatch, client_env) as forwarded:
        # The open's launch of the session server, with the open request's own variables, while
        # the forwarded command still runs.
        await sessions.client("work", server_env={"TL_OPEN": "mine"})
        assert forwarded.thread.is_alive()

    [server] = process_guard.processes
    environment = initial_environment(server.pid)
    assert environment["TL_OPEN"] == "mine"
    assert "TL_REQUEST" not in environment and "TIDE_LOOM_API_KEY" not in environment


def test_a_forwarded_command_runs_while_an_opens_proxy_push_waits_for_the_server(
    portal, monkeypatch, tmp_path
):
    from tide_loom_cli.conf.settings import save_api_key
    from tide_loom_kernel.standin.server import Answer, StandInServer

    courier = importlib.import_module("tide_loom_cli.command_daemon.courier")
    monkeypatch.setattr(portal, "_get_registry", Registry().open)
    save_api_key(DAEMON_KEY)
    with StandInServer() as server:
        server.set_answer("browser_update", Answer.hang())
        monkeypatch.setenv("TIDE_LOOM_SERVER_URL", server.base_url)
        pushing = threading.Thread(target=push, args=(portal,))
        pushing.start()
        wait_until(lambda: server.requests_to("/v2/browser/b1"))

        # The push waits for an answer that does not come; a forwarded command runs meanwhile,
        # with its client's variables and nothing of the push's.
        answers: list[object] = []
        client_env = {"TIDE_LOOM_HOME": str(tmp_path / "client"), "TL_CLIENT": "1"}
        forwarded = threading.Thread(
            target=lambda: answers.append(
                courier.handle_forwarded_command("auth.clear", daemon_request(env=client_env))
            )
        )
        forwarded.start()
        forwarded.join(30)
        assert not forwarded.is_alive(), "the forwarded command waits for the open's server"
        assert pushing.is_alive()
    # The server has stopped: the push ends, its failure a warning.
    pushing.join(60)
    [answer] = answers
    assert type(answer).__name__ == "AuthClearResult" and "TL_CLIENT" not in os.environ
