"""Two `tide-loom browser update --name` processes giving two browsers one name at once: one of
them wins, the other is refused, and the registry never holds the name twice."""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import subprocess
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from support.command_line import console_script, local_registry, run_cli
from support.polling import wait_until
from tide_loom_cli.conf.paths import registry_path
from tide_loom_kernel.standin.server import Answer

ROUNDS = 3
# How long each process must be seen holding the registry open before both count as waiting
# for its write lock (their reads take far less); only the race's odds depend on it.
WAITING_POLLS = 10
POLL_SECONDS = 0.02
MAX_POLLS = 3000
DUPLICATE_NAME = 7005


@contextlib.contextmanager
def registry_write_lock() -> Iterator[None]:
    """Hold the registry's write lock, as a long write of another process would."""
    conn = sqlite3.connect(registry_path(), isolation_level=None)
    try:
        conn.execute("BEGIN IMMEDIATE")
        yield
        conn.execute("ROLLBACK")
    finally:
        conn.close()


def holds_registry_open(pid: int) -> bool:
    wanted = str(registry_path())
    fds = Path(f"/proc/{pid}/fd")
    with contextlib.suppress(OSError):
        return any(os.readlink(fd) == wanted for fd in fds.iterdir())
    return False


def wait_until_both_wait_for_the_write(processes) -> None:
    """Both checked the name and now wait to write; gives up quietly when a process ends."""
    seen_waiting = 0
    for _ in range(MAX_POLLS):
        if any(p.poll() is not None for p in processes):
            return
        if all(holds_registry_open(p.pid) for p in processes):
            seen_waiting += 1
            if seen_waiting >= WAITING_POLLS:
                return
        else:
            seen_waiting = 0
        time.sleep(POLL_SECONDS)


def rename(browser_id: str, name: str) -> subprocess.Popen:
    return subprocess.Popen(
        [str(console_script()), "browser", "update", browser_id, "--name", name],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=dict(os.environ),
    )


@pytest.fixture
def renames():
    """`renames(browser_ids, name)`: one rename process per browser, started together while
    the registry's write lock is held, then let go; returns (exit code, answer) of each."""
    started: list[subprocess.Popen] = []

    def run(browser_ids, name):
        with registry_write_lock():
            processes = [rename(browser_id, name) for browser_id in browser_ids]
            started.extend(processes)
            wait_until_both_wait_for_the_write(processes)
        outcomes = []
        for process in processes:
            stdout, stderr = process.communicate(timeout=120)
            outcomes.append((process.returncode, json.loads(stdout) if stdout else stderr))
        return outcomes

    yield run
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
def test_two_renames_to_one_name_leave_it_to_one_browser(server_account, renames, browser_type):
    browser_ids = []
    for name in ("first", "second"):
        created = run_cli("browser", "create", "--type", browser_type, "--name", name, "--desc", "")
        assert created.exit_code == 0, created.stdout
        browser_ids.append(created.answer["id"])
    for round_number in range(ROUNDS):
        name = f"shared-{round_number}"
        outcomes = renames(browser_ids, name)
        assert sorted(code for code, _ in outcomes) == [0, 1], outcomes
        [refused] = [answer for code, answer in outcomes if code == 1]
        assert refused["error_code"] == DUPLICATE_NAME
        # A stealth browser's name comes from the server at the next sync: the refused rename
        # must not stay there either.
        listed = run_cli("browser", "list").answer["browsers"]
        assert [b["name"] for b in listed].count(name) == 1, listed
        names = [local_registry().get_browser(b).name for b in browser_ids]
        assert names.count(name) == 1, names


def test_a_refused_rename_puts_the_old_name_back_here_too_after_a_sync_took_the_interim_one(
    server_account,
):
    """While the refused rename's server still held the new name, a listing brought it into
    the local record: putting the server's name back puts that record's back as well."""
    ids = {}
    for name in ("first", "second"):
        created = run_cli("browser", "create", "--type", "stealth", "--name", name, "--desc", "")
        assert created.exit_code == 0, created.stdout
        ids[name] = created.answer["id"]
    renamed, restoring = threading.Event(), threading.Event()
    # The second's rename waits at the server while the first takes the name; its putting back
    # of the old name waits while a listing runs.
    server_account.set_answer("browser_update", Answer.held(renamed), times=1)
    server_account.set_answer("browser_update", Answer.ok(), times=1)
    server_account.set_answer("browser_update", Answer.held(restoring), times=1)
    updates = lambda: len(server_account.browser_resources.received("browser_update"))  # noqa: E731
    second = rename(ids["second"], "shared")
    try:
        wait_until(lambda: updates() == 1, timeout=60)
        assert run_cli("browser", "update", ids["first"], "--name", "shared").exit_code == 0
        renamed.set()
        wait_until(lambda: updates() == 3, timeout=60)  # the old name on its way back
        listed = run_cli("browser", "list")  # the interim name comes in from the server
        assert listed.exit_code == 0, listed.stdout
        restoring.set()
        stdout, _ = second.communicate(timeout=120)
    finally:
        renamed.set()
        restoring.set()
        if second.poll() is None:
            second.kill()
            second.wait()

    assert json.loads(stdout)["error_code"] == DUPLICATE_NAME
    assert server_account.browser_resources.item(ids["second"])["name"] == "second"
    names = {name: local_registry().get_browser(id_).name for name, id_ in ids.items()}
    assert names == {"first": "shared", "second": "second"}
