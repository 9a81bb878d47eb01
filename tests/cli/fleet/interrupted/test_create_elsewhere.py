"""A `browser create --source-profile` running where this machine cannot see its process (another
container sharing the home, here a process id namespace of its own) is still at work: the
commands here leave its browser alone while it imports, and it finishes."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest
from support.console_script import run_console_script

from ..create_helpers import all_records
from .killed_create import (
    NAME,
    caught_copying,
    cookies_held_by_another_program,
    finished,
    stopped,
)

# A container of its own: user and process id namespaces, with its own /proc.
IN_A_CONTAINER = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]


@pytest.fixture
def container():
    """The command prefix that runs a program in a container of its own; skipped where this
    system does not let an unprivileged process make one."""
    try:
        made = subprocess.run([*IN_A_CONTAINER, "true"], capture_output=True, timeout=30)
    except FileNotFoundError:
        pytest.skip("unshare is not installed")
    if made.returncode != 0:
        pytest.skip(f"no namespaces for this user: {made.stderr.decode().strip()}")
    return IN_A_CONTAINER


def child_of(pid: int) -> int:
    """The one child of ``pid``: the program that ``unshare --fork`` runs."""
    [child] = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    return int(child)


def test_a_create_in_another_container_is_left_alone(server_account, source_profile,
                                                     create_process, container):  # fmt: skip
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        process = create_process("chrome", profile_id, prefix=container)
        record = caught_copying(process, "chrome")
        with stopped(child_of(process.pid)):
            listed = run_console_script("browser", "list")
            assert [b["name"] for b in listed.answer["browsers"]] == [NAME], listed.stderr
            deleted = run_console_script("browser", "delete", record.id)
            assert deleted.answer["error_name"] == "REGISTRY_BROWSER_RUNNING", deleted.stdout
    created = finished(process)
    assert created.exit_code == 0, created.stdout + created.stderr
    assert created.answer["imported_cookies"] == 1
    assert [b.id for b in all_records()] == [record.id]
