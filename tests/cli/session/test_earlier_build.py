"""A session server that an earlier build started: its files record no start times, so its pid
proves nothing by itself. It proves itself on the session's socket, and the next open or stop of
its session ends it there first: no second server, and no second browser of the same id on the
same profile, starts beside it."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
from pathlib import Path

import pytest
from support.processes import started_processes
from support.sessions import kill_server, servers_of
from tide_loom_cli.browser_liveness.leases import sessions_dir
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.session.launcher import stop_browser_server
from tide_loom_cli.session.layout import ServerInfo, read_server_info, write_server_info
from tide_loom_cli.session.paths import _tag, session_paths
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import listed_state, open_in


def as_an_earlier_build_wrote_them(session: str) -> ServerInfo:
    """The session's server.json, lease and runtime record without their start times."""
    paths = session_paths(session)
    info = read_server_info(paths)
    write_server_info(paths, info.model_copy(update={"process_started": None}))
    lease = sessions_dir() / f"{session}.json"
    lease.write_text(json.dumps(json.loads(lease.read_text()) | {"started": None}))
    state_store.update_browser_runtime_record(
        info.browser_key,
        lambda record: record.model_copy(
            update={"server_started": None, "browser_started": None, "gateway_started": None}
        ),
    )
    return info


@pytest.mark.parametrize("then", ["open", "stop"])
def test_an_earlier_builds_server_is_ended_over_its_socket_before_another_starts(
    portal, stealth_browser, sessions, then
):
    sessions.used.add("work")
    first = open_in("work", stealth_browser)
    assert first.exit_code == 0, first.stdout
    earlier = as_an_earlier_build_wrote_them("work")

    if then == "open":
        again = open_in("work", stealth_browser)
        assert again.exit_code == 0, again.stdout
        server = read_server_info(session_paths("work"))
        assert servers_of("work") == [server.pid] != [earlier.pid]
        assert again.answer["browser_pid"] != first.answer["browser_pid"]
        assert listed_state(stealth_browser) == ("running", "work")
    else:
        assert asyncio.run(stop_browser_server("work")) is True
        assert servers_of("work") == []
        assert not session_paths("work").info.exists()
    assert not pid_exists(earlier.pid) and not pid_exists(first.answer["browser_pid"])


def test_a_pid_recorded_without_a_start_time_is_never_signalled_by_its_number(
    portal, stealth_browser, sessions
):
    """The earlier build's server was killed; its pid now runs a process of the user's."""
    sessions.used.add("work")
    assert open_in("work", stealth_browser).exit_code == 0
    kill_server("work")
    earlier = as_an_earlier_build_wrote_them("work")
    with started_processes() as started:
        started.append(subprocess.Popen(["sleep", "600"]))
        paths = session_paths("work")
        write_server_info(paths, earlier.model_copy(update={"pid": started[0].pid}))

        again = open_in("work", stealth_browser)

        assert again.exit_code == 0, again.stdout
        assert started[0].poll() is None
        assert read_server_info(paths).pid not in (started[0].pid, earlier.pid)


def as_an_earlier_build_placed_them(session: str, spelled_root: Path) -> ServerInfo:
    """As `as_an_earlier_build_wrote_them`, the session's files and socket named, as the earlier
    build named them, after the root as the command spelled it (links and ".." kept)."""
    as_an_earlier_build_wrote_them(session)
    paths = session_paths(session)
    info = read_server_info(paths)
    tag = _tag(spelled_root, session)
    directory = paths.directory.with_name(tag)
    os.rename(paths.directory, directory)
    socket = Path(info.socket).with_name(f"session-{tag}.sock")
    os.rename(info.socket, socket)  # still the listening server's socket
    earlier = info.model_copy(update={"root": str(spelled_root), "socket": str(socket)})
    (directory / "server.json").write_text(earlier.model_dump_json())
    return earlier


@pytest.mark.parametrize("then", ["open", "stop"])
def test_an_earlier_builds_server_of_a_root_reached_through_a_link_is_ended_too(
    portal, stealth_browser, sessions, tide_loom_home, tmp_path, monkeypatch, then
):
    """The earlier build named the session's files after the root as spelled: a root reached
    through a link left them where the resolved root's name does not lead."""
    link = tmp_path / "link"
    link.symlink_to(tide_loom_home)
    monkeypatch.setenv("TIDE_LOOM_HOME", str(link))
    sessions.used.add("work")
    first = open_in("work", stealth_browser)
    assert first.exit_code == 0, first.stdout
    earlier = as_an_earlier_build_placed_them("work", link)

    if then == "open":
        again = open_in("work", stealth_browser)
        assert again.exit_code == 0, again.stdout
        server = read_server_info(session_paths("work"))
        assert servers_of("work", str(tide_loom_home)) == [server.pid] != [earlier.pid]
        assert listed_state(stealth_browser) == ("running", "work")
    else:
        assert asyncio.run(stop_browser_server("work")) is True
        assert servers_of("work", str(tide_loom_home)) == []
    assert not pid_exists(earlier.pid) and not pid_exists(first.answer["browser_pid"])
    assert not Path(earlier.socket).exists()
