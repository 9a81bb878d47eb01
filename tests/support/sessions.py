"""Session browser servers in tests: started through the host's launcher, stopped with their
browsers when the test ends (the `sessions` fixture of tests/cli/conftest.py)."""

from __future__ import annotations

import contextlib
import json
import os
import signal
from pathlib import Path

from tide_loom_cli.command_daemon.paths import runtime_records_dir
from tide_loom_cli.session.launcher import ensure_browser_server, stop_browser_server
from tide_loom_cli.session.layout import read_server_info
from tide_loom_cli.session.paths import session_paths
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists, same_process

from support.lock_holders import holding_lock
from support.polling import wait_until


class Sessions:
    """Starts session servers (fault orders allowed) and remembers them for `stop_all`."""

    def __init__(self) -> None:
        self.used: set[str] = set()

    async def client(self, session_name: str = "work", browser_key: str = "stealth:b1", **options):
        """A client of the session's server, started when needed."""
        self.used.add(session_name)
        options.setdefault("lock_already_held", True)
        return await ensure_browser_server(browser_key, session_name=session_name, **options)

    @staticmethod
    async def order_fault(client, mode: str, actions: tuple[str, ...] = ()) -> None:
        """Tell the server to "refuse", "drop" or "hang" (for `actions`, else all), or "none"."""
        params = {"mode": mode, "actions": list(actions)}
        reply = await client.send("_fault", params=params, timeout=30)
        assert reply.ok, reply.error

    async def stop_all(self, *extra_sessions: str) -> None:
        for name in self.used.union(extra_sessions):
            await stop_browser_server(name)
        _kill_recorded_browsers()


def _kill_recorded_browsers() -> None:
    """Last resort: a browser whose server died before stopping it is no child of ours any more,
    so the process guard cannot see it."""
    directory = runtime_records_dir()
    for path in directory.glob("*.json") if directory.is_dir() else ():
        record = json.loads(path.read_text())
        for process in ("browser", "gateway"):
            pid = record.get(f"{process}_pid")
            # Only while it is still the process recorded: its pid may be another's by now.
            if same_process(pid, record.get(f"{process}_started")):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)


def kill_server(session: str, *others: int) -> int:
    """Kill the session's server with SIGKILL (its browser ends with it) and wait until it and
    the processes ``others`` are gone; returns its pid."""
    info = read_server_info(session_paths(session))
    pid = info.pid
    assert same_process(pid, info.process_started), f"{pid} no longer runs the recorded server"
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not any(pid_exists(p) for p in (pid, *others)), timeout=30)
    return pid


def servers_of(session: str, root: str | None = None) -> list[int]:
    """Live processes running a server of ``session`` for the tide-loom root ``root`` (the
    test's by default), started ahead or not, whoever their parent is now."""
    wanted = os.fsencode(f"--session={session}")
    home = b"TIDE_LOOM_HOME=" + os.fsencode(root or os.environ["TIDE_LOOM_HOME"])
    found = []
    for entry in os.scandir("/proc"):
        try:
            argv = Path(entry.path, "cmdline").read_bytes().split(b"\0")
            environ = Path(entry.path, "environ").read_bytes().split(b"\0")
            state = Path(entry.path, "stat").read_bytes().rpartition(b")")[2][1:2]
        except OSError:
            continue
        if b"tide_loom_cli.session.server" in argv and wanted in argv and home in environ:
            if state != b"Z":
                found.append(int(entry.name))
    return found


def kill_servers_of(session: str, root: str | None = None) -> None:
    """Kill the servers ``servers_of`` finds live now: the console script's servers are no
    children of the test's, so its process guard cannot end them."""
    for pid in servers_of(session, root):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


@contextlib.contextmanager
def holding_launch_lock(session: str):
    """The session's launch lock held by the test, as a launch holds it: a server idle for its
    timeout meanwhile ends only once the lock is let go, so a test sees what it needs first."""
    with holding_lock(session_paths(session).launch_lock):
        yield
