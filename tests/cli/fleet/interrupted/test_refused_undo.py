"""The undo of a `browser create --source-profile` killed mid-import, when the server refuses to
delete its browser: the half-made browser stays, marked, and one warning says the next command
retries; "Removed" is said only once it is gone."""

from __future__ import annotations

import pytest
from support.console_script import run_console_script
from tide_loom_kernel.standin.server import Answer

from ..create_helpers import all_records
from .killed_create import (
    NAME,
    cookies_held_by_another_program,
    import_leftovers,
    kill_while_importing,
)

REASON = "deletes are paused for maintenance"
RETRY = "the next tide-loom command will retry the undo. Reason: "


def warnings_of(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("WARNING")]


@pytest.fixture
def refused_undo(server_account, source_profile, create_process):
    """The record of a stealth create killed mid-import, and a server refusing every delete."""
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        killed = kill_while_importing(create_process("stealth", profile_id), "stealth")
    server_account.set_answer("browser_delete", Answer.fail(503, REASON))
    return killed


def test_a_refused_undo_keeps_the_browser_for_the_next_command(server_account, refused_undo):
    killed = refused_undo
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stderr
    [warning] = warnings_of(listed.stderr)
    assert killed.id in warning and RETRY in warning and warning.endswith(REASON)
    assert "Removed" not in listed.stderr
    # Nothing of it went, and the server's browser came back as nothing new.
    assert [(b.id, b.source_profile) for b in all_records()] == [(killed.id, killed.source_profile)]
    assert server_account.browser_resources.ids() == [killed.id]

    # The mark stayed: once the server deletes again, the next command finishes the undo.
    server_account.set_answer("browser_delete", Answer.ok())
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stderr
    assert listed.answer["total"] == 0
    [removed] = warnings_of(listed.stderr)
    assert f"Removed browser {killed.id} ({NAME})" in removed
    assert all_records() == []
    assert import_leftovers(killed.id, "stealth") == []
    assert server_account.browser_resources.ids() == []
    again = run_console_script("browser", "create", "--type", "stealth", "--name", NAME,
                               "--desc", "")  # fmt: skip
    assert again.exit_code == 0, again.stdout + again.stderr


@pytest.mark.parametrize(
    ("command", "error_name"),
    [(("delete", "{id}"), "REGISTRY_KERNEL_BRIDGE_FAILED"),
     (("update", "{id}", "--desc", "x"), "REGISTRY_KERNEL_BRIDGE_FAILED")],
    ids=["delete", "update"],
)  # fmt: skip
def test_a_command_on_the_browser_fails_while_its_undo_is_refused(
    server_account, refused_undo, command, error_name
):
    killed = refused_undo
    words = [w.format(id=killed.id) for w in command]
    ran = run_console_script("browser", *words)
    assert ran.exit_code == 1, ran.stdout + ran.stderr
    assert ran.answer["error_name"] == error_name
    assert "Run the command again to retry. Reason: " in ran.answer["error"]
    assert ran.answer["error"].endswith(REASON)
    assert [b.id for b in all_records()] == [killed.id]
    server_account.set_answer("browser_delete", Answer.ok())
    assert run_console_script("browser", "list").answer["total"] == 0
    assert server_account.browser_resources.ids() == []
