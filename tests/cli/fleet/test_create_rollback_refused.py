"""`browser create` undoing its server browser when the server refuses the delete: the rollback
failed, and the log says so with the server's reason, never that it was rolled back."""

from __future__ import annotations

import pytest
from support.command_line import run_cli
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
    server_without_deletes, log_records, refusal
):
    server = server_without_deletes
    server.set_answer("browser_delete", refusal)
    # Listed by the server only: the name check passes, the record write then clashes.
    server.browser_resources.add(name="shop")
    logs = log_records(LOGGER)
    ran = create_stealth()
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7005)
    [left_behind] = [r.browser_id for r in server.browser_resources.received("browser_delete")]
    assert left_behind in server.browser_resources.ids()
    assert [(r.levelname, r.msg, r.args) for r in logs()] == [
        ("ERROR", "Failed to roll back kernel browser %s", (left_behind,))
    ]
    assert REASON in str(logs()[0].exc_info[1])


def test_a_refused_rollback_after_a_failed_import_is_a_warning(server_without_deletes,
                                                               log_records):  # fmt: skip
    server = server_without_deletes
    logs = log_records(LOGGER)
    ran = create_stealth("--source-profile", "local_nope")
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7009)
    assert all_records() == []
    [left_behind] = server.browser_resources.ids()
    [warning] = [r for r in logs() if r.levelname == "WARNING"]
    assert (warning.msg, warning.args) == (
        "Failed to roll back kernel browser %s after source profile import failure",
        (left_behind,),
    )
    assert REASON in str(warning.exc_info[1])
