"""Twenty opens at once against the real host, some cancelled at random points, while forwarded
commands lay their clients' environments over the daemon's on another thread: afterwards no
lock is held, no open is pending, no process runs, and no request saw another's variables."""

from __future__ import annotations

import asyncio
import importlib
import json
import os
import random
import threading
import time

import pytest
from support.daemon import daemon_request
from support.polling import eventually
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.conf.env import environ
from tide_loom_cli.conf.settings import get_settings
from tide_loom_cli.models import ErrorResponse, OpenResult

OPENS = 20
# Forwarded commands run until the opens are done, at most this many.
FORWARDED_ROUNDS = 3000
SESSIONS = ("s0", "s1", "s2")
ACCOUNT_KEY = "account-key-1"
CLIENT_KEY = "tl-key-of-a-forwarding-client"
SEED = 2027


class ForwardedCommands:
    """Forwarded commands one after another on a thread of their own, every other one with its
    client's environment; each notes what its handler saw."""

    def __init__(self, monkeypatch) -> None:
        self.courier = importlib.import_module("tide_loom_cli.command_daemon.courier")
        self.seen: list[tuple[str | None, str | None]] = []
        self.done = threading.Event()
        self.stop = threading.Event()

        def handle(command, params):
            mine = (params.get("env") or {}).get("TL_REQUEST")
            self.seen.append((mine, os.environ.get("TL_REQUEST")))
            time.sleep(0.001)  # holds the overlay a while, so the opens meet it

        monkeypatch.setattr(self.courier, "_handle_auth", handle)
        self.thread = threading.Thread(target=self._run)

    def _run(self) -> None:
        try:
            for n in range(FORWARDED_ROUNDS):
                if self.stop.is_set():
                    break
                env = {"TL_REQUEST": f"forwarded-{n}", "TIDE_LOOM_API_KEY": CLIENT_KEY}
                request = daemon_request(env=env if n % 2 == 0 else None)
                self.courier.handle_forwarded_command("auth.poll", request)
        finally:
            self.done.set()


@pytest.fixture
def browsers(product_server, sessions, tide_loom_home) -> list[str]:
    """Two stealth browsers of an account whose key the daemon's settings hold."""
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": ACCOUNT_KEY, "server_url": product_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    sessions.used.update(SESSIONS)
    return [
        product_server.browser_resources.add(name=f"shop {n}", proxy_type=0, proxy_region="us")
        for n in range(2)
    ]


def open_request(n: int, rng: random.Random, browsers: list[str]) -> dict:
    return {
        "globals": {"session": rng.choice(SESSIONS), "format": "json"},
        "command_params": {"browser_id": rng.choice(browsers), "url": f"https://e.example/{n}"},
        "env": {"TL_REQUEST": f"open-{n}"},
    }


async def cancel_after(task: asyncio.Task, turns: int) -> None:
    for _ in range(turns):
        if task.done():
            return
        await asyncio.sleep(0)
    task.cancel()


async def test_concurrent_opens_cancellations_and_a_forwarded_command(
    portal, browsers, sessions, process_guard, monkeypatch, guards_free, settle
):
    # What the open path's registry and API-key reads find in the variables they read.
    reads: list[tuple[str | None, str | None]] = []
    real_get_registry = portal._get_registry

    def get_registry():
        variables = environ()
        reads.append((variables.get("TL_REQUEST"), variables.get("TIDE_LOOM_API_KEY")))
        return real_get_registry()

    monkeypatch.setattr(portal, "_get_registry", get_registry)
    rng = random.Random(SEED)
    forwarded = ForwardedCommands(monkeypatch)

    forwarded.thread.start()
    tasks = []
    cancellers = []
    for n in range(OPENS):
        task = asyncio.ensure_future(portal.open_browser(open_request(n, rng, browsers)))
        tasks.append(task)
        if rng.random() < 0.4:
            cancellers.append(asyncio.ensure_future(cancel_after(task, rng.randrange(1, 300))))
    results = await asyncio.gather(*tasks, return_exceptions=True)
    await asyncio.gather(*cancellers)
    forwarded.stop.set()
    await asyncio.to_thread(forwarded.done.wait, 60)
    forwarded.thread.join(30)
    await settle()

    unexpected = [
        r for r in results if not isinstance(r, (OpenResult, ErrorResponse, asyncio.CancelledError))
    ]
    assert unexpected == []
    assert any(isinstance(r, OpenResult) for r in results)
    # No guard held, no open left pending.
    assert guards_free()
    registry = SessionRegistry()
    assert [r for s in SESSIONS for r in registry.session_opens(s) if r.state == "pending"] == []
    # The open path never saw a forwarded command's variables, nor adopted its key.
    assert reads and set(reads) == {(None, None)}
    assert get_settings().api_key == ACCOUNT_KEY
    # Each forwarded command saw its own request's variables only (none for those without).
    assert forwarded.seen and all(mine == seen for mine, seen in forwarded.seen)
    assert "TL_REQUEST" not in os.environ
    # No process outlives its session.
    await sessions.stop_all()
    await eventually(lambda: all(p.returncode is not None for p in process_guard.processes))
