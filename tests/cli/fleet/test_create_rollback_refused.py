"""`browser create` undoing its server browser when the server refuses the delete: the rollback
failed, and the log says so with the server's reason, never that it was rolled back."""

from __future__ import annotations

import pytest
from support.command_line import run_cli
from support.console_script import run_console_script
from tide_loom_kernel.standin.server import Answer

from .create_helpers import all_records

LOGGER = "tide_loom_cli.commands.fleet"
REASON = "deletes are paused for maintenance"


def create_stealth(*options: str):
    return run_cli("browser", "create", "--type", "stealth", "--name", "shop", "--desc", "",
                   *options)  # fmt: skip


@pytest.fixture
def server_without_deletes(server_account):
    """A registry that exists already, and a server that refuses every delete."""
    assert run_cli("browser", "list").exit_code == 0
    server_account.set_answer("browser_delete", Answer.fail(503, REASON))
    return server_account


@pytest.mark.parametrize(
    "refusal",
    [Answer.fail(503, REASON), Answer.reply(200, {"success": False, "error_message": REASON})],
    ids=["error-status", "success-false"],
)
def test_a_refused_rollback_after_a_failed_record_is_an_error(
    server_without_deletes, record_write_fails, log_records, refusal
):
    server = server_without_deletes
    server.set_answer("browser_delete", refusal)
    logs = log_records(LOGGER)
    ran = create_stealth()
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7012)
    [left_behind] = [r.browser_id for r in server.browser_resources.received("browser_delete")]
    assert left_behind in server.browser_resources.ids()
    assert [(r.levelname, r.msg, r.args) for r in logs()] == [
        ("ERROR", "Failed to roll back kernel browser %s", (left_behind,))
    ]
    assert REASON in str(logs()[0].exc_info[1])


def test_a_refused_rollback_after_a_failed_import_keeps_the_browser_for_the_next_command(
    server_without_deletes,
):
    server = server_without_deletes
    ran = run_console_script("browser", "create", "--type", "stealth", "--name", "shop", "--desc",
                             "", "--source-profile", "local_nope")  # fmt: skip
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7009)
    [left_behind] = server.browser_resources.ids()
    # The server kept its browser, so the record and its mark stay: one line says so.
    assert [b.id for b in all_records()] == [left_behind]
    [warning] = [line for line in ran.stderr.splitlines() if line.startswith("WARNING")]
    assert (
        f"Failed to roll back kernel browser {left_behind} after source profile import failure; "
        f"browser {left_behind} stays recorded as unfinished and the next tide-loom command "
        "retries the undo. Reason: "
    ) in warning
    assert warning.endswith(REASON)
    server.set_answer("browser_delete", Answer.ok())
    listed = run_console_script("browser", "list")
    assert listed.answer["total"] == 0
    assert all_records() == []
    assert server.browser_resources.ids() == []
