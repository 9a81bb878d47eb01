"""A session's browser whose gateway has been killed or stopped is not reused as it is: the open
starts the gateway again (the stopped one, ours, is ended first), so the user's proxy is back,
and the next open reuses both."""

from __future__ import annotations

import contextlib
import os
import signal

import pytest
from support.console_script import run_console_script
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_kernel.infrastructure.runtime.process_util import (
    pid_exists,
    process_start_time,
    same_process,
)
from tide_loom_kernel.standin.server import Answer

from .session_commands import URL


def _open(browser_id: str):
    opened = run_console_script("--session", "work", "browser", "open", browser_id, URL)
    assert opened.exit_code == 0, opened.stdout + opened.stderr
    return opened.answer


def _stopped(pid: int) -> bool:
    with open(f"/proc/{pid}/stat", "rb") as stat:
        return stat.read().rpartition(b")")[2].split()[0] in (b"T", b"t")


@pytest.mark.parametrize("fault", [signal.SIGKILL, signal.SIGSTOP], ids=["killed", "stopped"])
def test_a_browser_whose_gateway_is_gone_gets_its_gateway_again(
    portal, stealth_browser, sessions, product_server, fault
):
    sessions.used.add("work")
    first = _open(stealth_browser)
    gateway = first["gateway_pid"]
    assert gateway, first
    started = process_start_time(gateway)
    os.kill(gateway, fault)
    try:
        again = _open(stealth_browser)
    finally:
        if same_process(gateway, started):
            with contextlib.suppress(ProcessLookupError):
                os.kill(gateway, signal.SIGCONT)

    assert again["gateway_pid"] != gateway
    assert pid_exists(again["gateway_pid"]) and not _stopped(again["gateway_pid"])
    assert not pid_exists(gateway)  # the stopped one, ours, was ended
    assert (again["reused"], again["browser_pid"]) == (True, first["browser_pid"])
    record = state_store.load_browser_runtime_record(f"stealth:{stealth_browser}")
    assert record.gateway_pid == again["gateway_pid"]
    # The new gateway's proxy session is the one the browser keeps; the dead one's is closed.
    assert product_server.open_sessions() == [record.proxy_session_id]
    # The server was asked for it by the browser's own id.
    assert product_server.start_config_requests()[-1]["browser_id"] == stealth_browser
    third = _open(stealth_browser)
    assert (third["reused"], third["gateway_pid"]) == (True, again["gateway_pid"])


def test_a_browser_whose_gateway_cannot_start_again_is_started_afresh(
    portal, stealth_browser, sessions, product_server
):
    sessions.used.add("work")
    first = _open(stealth_browser)
    os.kill(first["gateway_pid"], signal.SIGKILL)
    # The restart's start configuration is refused; the fresh start's is given.
    product_server.set_answer("start_config", Answer.fail(500, "not now"), times=1)

    again = _open(stealth_browser)

    assert again["reused"] is False
    assert again["browser_pid"] != first["browser_pid"] and not pid_exists(first["browser_pid"])
    assert pid_exists(again["gateway_pid"])
    assert product_server.open_sessions() == [
        state_store.load_browser_runtime_record(f"stealth:{stealth_browser}").proxy_session_id
    ]
