"""A session's browser server as a real process on its owner-only socket: started once, found
again, replaced when it stops answering, stopped; and its callers' view of its failures."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import stat
from pathlib import Path

import pytest
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.models import StatusResult
from tide_loom_cli.registry.errors import RegistryInvalidParamError
from tide_loom_cli.session import server_process
from tide_loom_cli.session.client import SessionClient
from tide_loom_cli.session.errors import (
    SessionNotFoundError,
    SessionProtocolError,
    SessionServerStartError,
)
from tide_loom_cli.session.launcher import (
    ensure_browser_server,
    session_server_running,
    stop_browser_server,
)
from tide_loom_cli.session.layout import ServerInfo, read_server_info, write_server_info
from tide_loom_cli.session.paths import session_paths
from tide_loom_cli.session.server.faults import FAULTS_ENV
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists


def _server_pid(session_name: str = "work") -> int:
    return read_server_info(session_paths(session_name)).pid


async def test_a_server_starts_once_and_answers(sessions, process_guard):
    client = await sessions.client()
    again = await sessions.client(browser_key="stealth:b2")

    assert len(process_guard.processes) == 1
    pid = _server_pid()
    assert pid == process_guard.processes[0].pid and session_server_running("work")
    assert again.socket_path == client.socket_path
    ping = await client.send("ping", timeout=30)
    assert (ping.ok, ping.data) == (True, {"session_name": "work", "pid": pid})

    status = await client.send("_route_status", timeout=30)
    assert StatusResult(**status.data) == StatusResult(
        session_name="work", server_pid=pid, browser_state="stopped"
    )

    paths = session_paths("work")
    socket = Path(read_server_info(paths).socket)
    assert socket == client.socket_path == paths.place_socket()
    modes = {
        path: stat.S_IMODE(path.stat().st_mode)
        for path in (socket, socket.parent, paths.info, paths.log, paths.directory)
    }
    assert modes == {
        socket: 0o600,
        socket.parent: 0o700,
        paths.info: 0o600,
        paths.log: 0o600,
        paths.directory: 0o700,
    }


async def test_concurrent_starts_make_one_server(sessions, process_guard):
    clients = await asyncio.gather(
        *(sessions.client(browser_key=f"stealth:b{i}") for i in range(6))
    )
    assert len(process_guard.processes) == 1
    assert {client.socket_path for client in clients} == {clients[0].socket_path}


async def test_sessions_get_servers_of_their_own(sessions, process_guard):
    first = await sessions.client("one")
    second = await sessions.client("two words")
    assert first.socket_path != second.socket_path
    assert _server_pid("one") != _server_pid("two words")


async def test_connect_only_never_starts_a_server(sessions, process_guard):
    with pytest.raises(SessionNotFoundError, match='Session "work" has no browser server'):
        await ensure_browser_server("stealth:b1", session_name="work", connect_only=True)
    assert process_guard.processes == []

    await sessions.client()
    client = await ensure_browser_server("stealth:b1", session_name="work", connect_only=True)
    assert (await client.send("ping", timeout=30)).ok
    assert len(process_guard.processes) == 1


@pytest.mark.parametrize(
    "mode, actions, error",
    [
        ("refuse", (), ConnectionRefusedError),
        ("drop", (), ConnectionResetError),
        ("drop", ("_route_status",), ConnectionResetError),
        ("hang", (), TimeoutError),
        ("hang", ("_route_status",), TimeoutError),
    ],
)
async def test_fault_orders(sessions, mode, actions, error):
    client = await sessions.client()
    await sessions.order_fault(client, mode, actions)

    # Short only where the wait must run out: a refusal or a hang-up must arrive whatever the load.
    with pytest.raises(error):
        await client.send("_route_status", timeout=0.5 if error is TimeoutError else 30)

    if mode == "refuse":
        return
    other = await client.send("ping", timeout=30) if actions else None
    assert other is None or other.ok  # an order for one action leaves the others alone
    await sessions.order_fault(client, "none")
    assert (await client.send("_route_status", timeout=30)).ok


async def test_a_removed_socket_is_a_missing_file(sessions):
    client = await sessions.client()
    client.socket_path.unlink()
    with pytest.raises(FileNotFoundError):
        await client.send("ping", timeout=2.0)


@pytest.mark.parametrize("mode", ["refuse", "drop", "hang"])
async def test_a_server_that_stops_answering_is_replaced(sessions, process_guard, mode):
    client = await sessions.client()
    old_pid = _server_pid()
    await sessions.order_fault(client, mode)

    replacement = await sessions.client()

    assert (await replacement.send("ping", timeout=30)).data["pid"] == _server_pid() != old_pid
    assert not pid_exists(old_pid)
    assert len(process_guard.processes) == 2


@pytest.mark.parametrize("mode", [None, "refuse", "hang"])
async def test_stopping_a_server(sessions, mode):
    client = await sessions.client()
    pid = _server_pid()
    if mode:
        await sessions.order_fault(client, mode)

    assert await stop_browser_server("work") is True

    assert not pid_exists(pid)
    assert not client.socket_path.exists() and not session_paths("work").info.exists()
    assert not session_server_running("work")
    assert await stop_browser_server("work") is False


async def test_a_server_stops_on_sigterm(sessions, process_guard):
    await sessions.client()
    os.kill(_server_pid(), signal.SIGTERM)
    assert await process_guard.processes[0].wait() == 0
    assert not session_paths("work").info.exists()


async def test_a_server_that_cannot_start(sessions, monkeypatch, process_guard):
    monkeypatch.setattr(server_process, "SERVER_MODULE", "tide_loom_cli.no_such_server")
    with pytest.raises(SessionServerStartError, match="exited while starting.*no_such_server"):
        await sessions.client()
    assert process_guard.processes[0].returncode == 1


async def _raw_exchange(socket_path: Path, line: bytes) -> dict:
    reader, writer = await asyncio.open_unix_connection(socket_path)
    try:
        writer.write(line)
        await writer.drain()
        return json.loads(await reader.readline())
    finally:
        writer.close()
        await writer.wait_closed()


@pytest.mark.parametrize(
    "line, faults_allowed, code",
    [
        (b"not json\n", True, CLIErrorCode.CLI_INVALID_ARGUMENT),
        (b"[1, 2]\n", True, CLIErrorCode.CLI_INVALID_ARGUMENT),
        (b'{"params": {}}\n', True, CLIErrorCode.CLI_INVALID_ARGUMENT),
        (b'{"action": "reboot"}\n', True, CLIErrorCode.COMMAND_UNSUPPORTED),
        (b'{"action": "open", "browser_key": "k", "params": {"url": 1}}\n', True,
         CLIErrorCode.CLI_INVALID_ARGUMENT),
        (b'{"action": "open", "params": {}}\n', True, CLIErrorCode.CLI_INVALID_ARGUMENT),
        (b'{"action": "_fault", "params": {"mode": "explode"}}\n', True,
         CLIErrorCode.CLI_INVALID_ARGUMENT),
        (b'{"action": "_fault", "params": {"mode": "drop"}}\n', False,
         CLIErrorCode.COMMAND_UNSUPPORTED),
    ],
)  # fmt: skip
async def test_requests_it_refuses(sessions, monkeypatch, line, faults_allowed, code):
    if not faults_allowed:
        monkeypatch.delenv(FAULTS_ENV)
    client = await sessions.client()

    answer = await _raw_exchange(client.socket_path, line)

    assert answer["ok"] is False
    assert (answer["error"]["code"], answer["error"]["name"]) == (int(code), code.name)
    assert (await client.send("ping", timeout=30)).ok


@pytest.mark.parametrize(
    "answer, error",
    [
        (b"garbage\n", SessionProtocolError),
        (b'{"ok": "yes"}\n', SessionProtocolError),
        (b'{"ok": true, "data": [1]}\n', SessionProtocolError),
        (b'{"ok": true}', ConnectionResetError),
        (b"", ConnectionResetError),
        (b"x" * (2 << 20) + b"\n", SessionProtocolError),
    ],
    ids=["not-json", "ok-not-bool", "data-not-object", "cut-off", "hang-up", "too-long"],
)
async def test_answers_the_client_cannot_read(tmp_path, answer, error):
    socket_path = Path(os.path.relpath(tmp_path / "s.sock"))

    async def answer_once(reader, writer):
        await reader.readline()
        writer.write(answer)
        await writer.drain()
        writer.close()

    server = await asyncio.start_unix_server(answer_once, path=socket_path)
    try:
        client = SessionClient(session_name="work", browser_key="k", socket_path=socket_path)
        with pytest.raises(error):
            await client.send("ping", timeout=30)
    finally:
        server.close()
        await server.wait_closed()


async def test_files_left_by_a_dead_server(sessions, process_guard):
    finished = await asyncio.create_subprocess_exec("true")
    await finished.wait()
    paths = session_paths("work").ensure_directories()
    write_server_info(paths, ServerInfo(session_name="work", pid=finished.pid, socket="/x.sock"))

    assert not session_server_running("work")
    with pytest.raises(SessionNotFoundError):
        await ensure_browser_server("stealth:b1", session_name="work", connect_only=True)
    assert await stop_browser_server("work") is False
    assert not paths.info.exists()

    write_server_info(paths, ServerInfo(session_name="work", pid=finished.pid, socket="/x.sock"))
    client = await sessions.client()
    assert (await client.send("ping", timeout=30)).data["pid"] == _server_pid() != finished.pid


async def test_no_server_starts_for_a_name_no_session_can_carry(sessions, process_guard):
    with pytest.raises(RegistryInvalidParamError, match="Session name '../x' cannot be used"):
        await sessions.client("../x")
    assert process_guard.processes == []
