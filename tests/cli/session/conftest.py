"""Session browser servers as real processes, stopped (with their browsers) when a test ends."""

from __future__ import annotations

import contextlib
import json
import os
import signal

import pytest
from tide_loom_cli.command_daemon.paths import runtime_records_dir
from tide_loom_cli.session.launcher import ensure_browser_server, stop_browser_server
from tide_loom_cli.session.server.faults import FAULTS_ENV


def _kill_recorded_browsers() -> None:
    """Last resort: a browser whose server died before stopping it is no child of ours any more,
    so the process guard cannot see it."""
    directory = runtime_records_dir()
    for path in directory.glob("*.json") if directory.is_dir() else ():
        record = json.loads(path.read_text())
        for key in ("browser_pid", "gateway_pid"):
            if record.get(key):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(record[key], signal.SIGKILL)


class Sessions:
    def __init__(self) -> None:
        self.used: set[str] = set()

    async def client(self, session_name: str = "work", browser_key: str = "stealth:b1", **options):
        """A client of the session's server, started when needed (fault orders allowed)."""
        self.used.add(session_name)
        options.setdefault("lock_already_held", True)
        return await ensure_browser_server(browser_key, session_name=session_name, **options)

    @staticmethod
    async def order_fault(client, mode: str, actions: tuple[str, ...] = ()) -> None:
        reply = await client.send(
            "_fault", params={"mode": mode, "actions": list(actions)}, timeout=5
        )
        assert reply.ok, reply.error


@pytest.fixture
async def sessions(process_guard, monkeypatch):
    monkeypatch.setenv(FAULTS_ENV, "1")
    started = Sessions()
    try:
        yield started
    finally:
        for name in started.used:
            await stop_browser_server(name)
        _kill_recorded_browsers()
