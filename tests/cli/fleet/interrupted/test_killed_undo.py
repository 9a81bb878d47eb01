"""The undo of a killed create killed in turn: it removes the record and its mark last, so the
next command finds the browser still marked and finishes the undo (the copy it staged, its
profile, its server browser), each step safe to run again."""

from __future__ import annotations

import signal
import subprocess

from support.command_line import console_script, run_cli
from support.console_script import run_console_script
from support.polling import eventually
from support.processes import started_processes
from tide_loom_kernel.standin.server import Answer

from ..create_helpers import all_records
from .killed_create import cookies_held_by_another_program, import_leftovers, kill_while_importing


async def test_a_killed_undo_is_finished_by_the_next_command(
    server_account, source_profile, create_process
):
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        killed = kill_while_importing(create_process("stealth", profile_id), "stealth")
    leftovers = import_leftovers(killed.id, "stealth")
    assert len(leftovers) == 2  # the profile directory and the staged copy

    # The undo's first step waits on the server; the command is killed there.
    server_account.set_answer("browser_delete", Answer.hang())
    with started_processes() as started:
        listing = subprocess.Popen([str(console_script()), "browser", "list"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)  # fmt: skip
        started.append(listing)
        await eventually(lambda: server_account.browser_resources.received("browser_delete"))
        listing.send_signal(signal.SIGKILL)
        assert listing.wait() == -signal.SIGKILL
    assert [b.id for b in all_records()] == [killed.id]
    assert import_leftovers(killed.id, "stealth") == leftovers

    server_account.set_answer("browser_delete", Answer.ok())
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stdout + listed.stderr
    assert listed.answer["total"] == 0
    assert all_records() == []
    assert import_leftovers(killed.id, "stealth") == []
    assert server_account.browser_resources.ids() == []


def test_an_undo_killed_after_its_server_delete_finishes_quietly(
    server_account, source_profile, create_process, log_records
):
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        killed = kill_while_importing(create_process("stealth", profile_id), "stealth")
    server_account.browser_resources.remove(killed.id)  # as a killed undo left it
    logs = log_records("tide_loom_cli.commands.fleet")
    listed = run_cli("browser", "list")
    assert listed.answer["total"] == 0
    assert all_records() == []
    assert import_leftovers(killed.id, "stealth") == []
    # The server no longer has the browser: that step is done, not failed.
    [removed] = [r for r in logs() if r.levelname == "WARNING"]
    assert removed.getMessage().startswith(f"Removed browser {killed.id} ")
