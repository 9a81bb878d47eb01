"""The open path never reads another request's variables, and never waits for a forwarded
command to read its own: while a forwarded command's overlay holds its client's variables on one
thread, a whole open on another, cold and warm, reads the daemon's own (its settings, root, cache,
server, proxies and certificates) and leaves the client's folders as they were; the parse on its
own and a session launch outside an open do too; and a push waiting for the server holds back no
forwarded command."""

from __future__ import annotations

import asyncio
import importlib
import json
import os
import threading
import time
from pathlib import Path

import pytest
from support.daemon import daemon_request
from support.polling import eventually, wait_until
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.conf.settings import get_settings
from tide_loom_cli.enums import BrowserSource, BrowserType
from tide_loom_cli.models import OpenResult
from tide_loom_cli.registry import RegistryBrowser
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.layout import read_server_info
from tide_loom_cli.session.paths import session_paths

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


def tree(folder):
    """Every path under `folder` (itself included when it exists), with its mtime."""
    if not folder.exists():
        return {}
    found = {folder: folder.lstat().st_mtime_ns}
    for path in folder.rglob("*"):
        found[path] = path.lstat().st_mtime_ns
    return found


def stale_partial(cache, name):
    """A download left half-written by an interrupted run, long ago."""
    cache.mkdir(parents=True, exist_ok=True)
    partial = cache / f".{name}.bin.0badc0de.part"
    partial.write_bytes(b"half a kernel")
    long_ago = time.time() - 86400
    os.utime(partial, (long_ago, long_ago))
    return partial


async def test_a_whole_open_cold_then_warm_reads_only_the_daemons_own_state(
    portal, product_server, sessions, tide_loom_home, tmp_path, monkeypatch
):
    from tide_loom_cli.command_daemon import downloads
    from tide_loom_kernel.standin.server import StandInServer

    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": DAEMON_KEY, "server_url": product_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    sessions.used.add("work")
    browser_id = product_server.browser_resources.add("shop", proxy_type=0, proxy_region="us")
    # This process's package check has not run yet: the opens below start it.
    monkeypatch.setattr(downloads, "_package_check_started", False)
    daemon_partial = stale_partial(Path(os.environ["TIDE_LOOM_DOWNLOAD_CACHE_DIR"]), "daemons")

    client = tmp_path / "client"
    (client / "home").mkdir(parents=True)
    client_partial = stale_partial(client / "cache", "clients")
    (client / "ca.pem").write_text("no certificate here\n")
    before = tree(client)
    with StandInServer() as clients:
        client_env = {
            "HOME": str(client / "home"),
            "TIDE_LOOM_HOME": str(client / "tide-loom-home"),
            "TIDE_LOOM_DOWNLOAD_CACHE_DIR": str(client / "cache"),
            "TIDE_LOOM_SERVER_URL": clients.base_url,
            "TIDE_LOOM_API_KEY": CLIENT_KEY,
            "HTTP_PROXY": clients.base_url,
            "http_proxy": clients.base_url,
            "NO_PROXY": "",
            "no_proxy": "",
            "SSL_CERT_FILE": str(client / "ca.pem"),
        }
        request = {
            "globals": {"session": "work", "format": "json"},
            "command_params": {"browser_id": browser_id, "url": "https://example.org/"},
        }
        with ForwardedCommand(monkeypatch, client_env) as forwarded:
            cold = await portal.open_browser(request)
            request["command_params"]["url"] = "https://example.org/next"
            warm = await portal.open_browser(request)
            # The package check has run, on one cache or the other.
            await eventually(lambda: not (daemon_partial.exists() and client_partial.exists()))
            assert forwarded.thread.is_alive()
        assert clients.requests == []

    assert isinstance(cold, OpenResult), cold
    assert isinstance(warm, OpenResult), warm
    assert (warm.reused, warm.browser_pid) == (True, cold.browser_pid)
    # The marks, the runtime record and the session's files are in the daemon's own root; its
    # server was started with the daemon's own variables.
    row = SessionRegistry().get_open(cold.browser_key)
    assert (row.state, row.url) == ("running", "https://example.org/next")
    assert state_store.load_browser_runtime_record(cold.browser_key).browser_state == "running"
    server = read_server_info(session_paths("work"))
    assert initial_environment(server.pid)["HOME"] == os.environ["HOME"]
    # The registry's first use and the push asked the daemon's server, with the daemon's key,
    # through no proxy of the client's.
    calls = [r for r in product_server.requests if r.path.startswith("/v2/browser")]
    assert {(r.method, r.path) for r in calls} >= {
        ("GET", "/v2/browser"),
        ("PUT", f"/v2/browser/{browser_id}"),
    }
    assert {r.headers["authorization"] for r in calls} == {f"Bearer {DAEMON_KEY}"}
    # Nothing was made, changed or removed in the other client's folders.
    assert tree(client) == before
    assert not daemon_partial.exists()
