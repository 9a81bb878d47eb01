"""Three sessions opening one browser at once, through the `tide-loom` console script: while
session "b" starts it, a refused open in session "c" leaves b's start alone, so the third client
is told the truth (b is starting it: worth a retry), not that b's browser has stopped. A start
the kernel refuses as under way elsewhere reaches the client with its retry data too."""

from __future__ import annotations

import fcntl
import os
import signal
import subprocess

import pytest
from support.command_line import console_script, run_cli
from support.polling import wait_until
from support.sessions import kill_servers_of
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.conf.settings import get_settings
from tide_loom_kernel.config import KernelSettings
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore
from tide_loom_kernel.standin.server import Answer

from .session_commands import URL, open_in

RETRY = {"retryable": True, "next_action": "retry"}


def _starting_in(key: str, session: str) -> bool:
    record = state_store.load_browser_runtime_record(key)
    return record is not None and (record.browser_state, record.session_name) == (
        "starting",
        session,
    )


@pytest.fixture
def starting_in_b(stealth_browser, product_server, sessions):
    """Session b's console script opening the browser, its start held while the server is asked
    for the start configuration; b's server stays alive and starting until the test ends."""
    sessions.used.update({"a", "b", "c"})
    product_server.set_answer("start_config", Answer.hang(), times=1)
    command = subprocess.Popen(
        [str(console_script()), "--session", "b", "browser", "open", stealth_browser, URL],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )  # fmt: skip
    key = f"stealth:{stealth_browser}"
    try:
        wait_until(
            lambda: _starting_in(key, "b") and product_server.start_config_requests(),
            timeout=60,
        )
        yield key
    finally:
        if command.poll() is None:
            command.send_signal(signal.SIGTERM)
        command.communicate(timeout=60)
        kill_servers_of("b")


def test_a_failed_open_leaves_another_sessions_start_alone(portal, stealth_browser, starting_in_b):
    failed = open_in("c", stealth_browser)

    assert failed.exit_code == 1, failed.stdout
    assert failed.answer["error_name"] == "ALREADY_STARTING"

    third = open_in("a", stealth_browser)

    assert third.exit_code == 1, third.stdout
    assert third.answer["error_name"] == "ALREADY_STARTING", third.answer
    assert 'is being started in session "b"' in third.answer["error"]
    assert third.answer["error_data"] == RETRY
    # What c's failure reconciled still names b's start.
    assert _starting_in(starting_in_b, "b")


def test_a_start_the_kernel_refuses_as_under_way_keeps_its_retry_data(
    portal, stealth_browser, product_server, sessions
):
    """Another process of the user's holds the kernel's start lock of this browser's runtime."""
    sessions.used.add("work")
    key = f"stealth:{stealth_browser}"
    root = KernelSettings.from_config(get_settings().kernel_config()).resolved_root_dir()
    store = RuntimeRecordStore(RuntimePaths(root))
    claim = store.claim_start(state_store.runtime_id_for(key)).path
    claim.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(claim, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        refused = open_in("work", stealth_browser)
    finally:
        os.close(fd)

    assert refused.exit_code == 1, refused.stdout
    assert refused.answer["error_name"] == "ALREADY_STARTING", refused.answer
    assert refused.answer["error_data"] == RETRY
    assert not product_server.start_config_requests()
    # Once the other start is over, the retry the answer asks for opens the browser.
    again = open_in("work", stealth_browser)
    assert again.exit_code == 0, again.stdout
    assert run_cli("browser", "list").exit_code == 0
