"""`tide-loom browser create --source-profile` killed (`kill -9`) while it imports: the next
command finds no half-made browser. The record, its profile directory and its server browser
are undone, and the name is free again."""

from __future__ import annotations

import pytest
from support.command_line import run_cli
from tide_loom_cli.profile.sources import browser_profile_path

from ..create_helpers import all_records
from .killed_create import (
    NAME,
    caught_copying,
    cookies_held_by_another_program,
    import_leftovers,
    kill_while_importing,
)

LOGGER = "tide_loom_cli.commands.fleet"


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
def test_the_next_command_undoes_a_create_killed_mid_import(
    server_account, source_profile, create_process, log_records, browser_type
):
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        process = create_process(browser_type, profile_id)
        killed = kill_while_importing(process, browser_type)
    assert killed.source_profile == profile_id
    logs = log_records(LOGGER)
    listed = run_cli("browser", "list")
    assert listed.exit_code == 0, listed.stdout
    assert listed.answer["total"] == 0
    assert all_records() == []
    assert import_leftovers(killed.id, browser_type) == []
    assert not browser_profile_path(killed.id, browser_type).exists()
    assert server_account.browser_resources.ids() == []
    [warning] = [r for r in logs() if r.levelname == "WARNING"]
    assert warning.args[:2] == (killed.id, NAME)
    again = run_cli("browser", "create", "--type", browser_type, "--name", NAME, "--desc", "",
                    "--source-profile", profile_id)  # fmt: skip
    assert again.exit_code == 0, again.stdout
    assert again.answer["imported_cookies"] == 1
    [record] = all_records()
    assert (record.id, record.name) == (again.answer["id"], NAME)


def test_a_create_still_importing_is_left_alone(server_account, source_profile, create_process):
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        process = create_process("chrome", profile_id)
        caught_copying(process, "chrome")
        # Another command while the import waits: the browser is being made, not abandoned.
        listed = run_cli("browser", "list")
        assert [b["name"] for b in listed.answer["browsers"]] == [NAME]
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == 0, stderr
    [record] = all_records()
    assert record.name == NAME
