"""`tide-loom browser create` of a stealth browser killed (`kill -9`) while the server answers its
create: the create was recorded before the server was asked, so the next command finds the
browser the server made, by its name, and deletes it. Nothing half-made is left, and the name
is free again."""

from __future__ import annotations

import signal

import pytest
from support.console_script import run_console_script
from support.polling import wait_until
from tide_loom_kernel.standin.server import Answer

from ..create_helpers import all_records
from .killed_create import NAME, pending_create_names, server_time_over


def warnings_of(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("WARNING")]


@pytest.mark.parametrize("import_profile", [False, True], ids=["plain", "source-profile"])
@pytest.mark.parametrize("next_command", ["list", "create"])
def test_the_next_command_deletes_what_the_killed_create_made(
    server_account, killed_at_the_server, source_profile, import_profile, next_command
):
    killed_at_the_server(server_made=True, import_profile=import_profile)
    create = ("create", "--type", "stealth", "--name", NAME, "--desc", "")
    ran = run_console_script("browser", *(create if next_command == "create" else ("list",)))
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    [removed] = warnings_of(ran.stderr)
    assert f'Removed browser "{NAME}": its creation was interrupted' in removed
    if next_command == "list":
        assert ran.answer["total"] == 0
        assert all_records() == []
        assert server_account.browser_resources.ids() == []
    else:
        [record] = all_records()
        assert (record.id, record.name) == (ran.answer["id"], NAME)
        assert server_account.browser_resources.ids() == [record.id]


def test_a_create_killed_before_the_server_made_anything_frees_the_name_once_the_server_cannot(
    server_account, killed_at_the_server
):
    killed_at_the_server(server_made=False, import_profile=False)
    listed = run_console_script("browser", "list")
    assert (listed.answer["total"], listed.stderr) == (0, "")
    assert server_account.browser_resources.received("browser_delete") == []
    create = ("browser", "create", "--type", "stealth", "--name", NAME, "--desc", "")
    # The server may still make it: the name stays the killed create's until it cannot.
    refused = run_console_script(*create)
    assert "claimed by a create that has not finished" in refused.answer["error"]
    server_time_over()
    again = run_console_script(*create)
    assert again.exit_code == 0, again.stdout + again.stderr
    assert again.stderr == ""


def test_a_browser_of_that_name_the_server_had_before_is_never_taken_for_it(
    server_account, killed_at_the_server
):
    # Two browsers of that name no record holds: which one the create made cannot be told.
    killed_at_the_server(server_made=True, import_profile=False)
    other = server_account.browser_resources.add(name=NAME)
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stderr
    [warning] = warnings_of(listed.stderr)
    assert "cannot be told apart, so none was deleted" in warning
    assert other in server_account.browser_resources.ids()
    assert server_account.browser_resources.received("browser_delete") == []


@pytest.mark.parametrize("server_made", [False, True], ids=["made-nothing", "made-one"])
def test_a_create_that_could_not_read_the_account_first_deletes_nothing(
    server_account, create_process, server_made
):
    # The user's own browser of that name, made elsewhere since the last list; the create's
    # listing fails, so nothing tells it apart from one the create may have made.
    assert run_console_script("browser", "list").exit_code == 0
    own = server_account.browser_resources.add(name=NAME)
    server_account.set_answer("browser_list", Answer.fail(503))
    server_account.set_answer("browser_create", Answer.hang())
    process = create_process("stealth", None)
    wait_until(lambda: server_account.browser_resources.received("browser_create"))
    made = server_account.browser_resources.add(name=NAME) if server_made else None
    process.send_signal(signal.SIGKILL)
    assert process.wait() == -signal.SIGKILL
    server_account.reset_answers()
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stderr
    [warning] = warnings_of(listed.stderr)
    assert "so none was deleted" in warning and own in warning
    kept = [own, made] if server_made else [own]
    assert server_account.browser_resources.ids() == kept
    assert server_account.browser_resources.received("browser_delete") == []
    assert sorted(b["id"] for b in listed.answer["browsers"]) == kept


# The browser was told apart while the server could still act: a retry after that time deletes
# it all the same, as the refused undo said it would.
@pytest.mark.parametrize("retried", ["in-time", "after-the-servers-time"])
def test_an_undo_the_server_refuses_is_retried_by_the_next_command(
    server_account, killed_at_the_server, retried
):
    killed_at_the_server(server_made=True, import_profile=False)
    [made] = server_account.browser_resources.ids()
    server_account.set_answer("browser_delete", Answer.fail(503), times=1)
    refused = run_console_script("browser", "list")
    assert (refused.exit_code, refused.answer["total"]) == (0, 0), refused.stderr
    [kept] = warnings_of(refused.stderr)
    assert "Could not undo the interrupted creation" in kept and "will retry" in kept
    assert "Removed" not in refused.stderr
    assert server_account.browser_resources.ids() == [made]
    if retried == "after-the-servers-time":
        server_time_over()
    retried = run_console_script("browser", "list")
    [removed] = warnings_of(retried.stderr)
    assert f'Removed browser "{NAME}"' in removed
    assert server_account.browser_resources.ids() == []
    assert all_records() == []


def test_a_refused_undos_browser_the_user_renamed_meanwhile_is_theirs(
    server_account, killed_at_the_server
):
    killed_at_the_server(server_made=True, import_profile=False)
    [made] = server_account.browser_resources.ids()
    server_account.set_answer("browser_delete", Answer.fail(503), times=1)
    assert "will retry" in run_console_script("browser", "list").stderr
    server_account.browser_resources.remove(made)  # renamed in the web console
    server_account.browser_resources.add(name="mine", browser_id=made)
    server_time_over()
    retried = run_console_script("browser", "list")
    assert retried.exit_code == 0, retried.stderr
    assert "Removed" not in retried.stderr
    assert [(b["id"], b["name"]) for b in retried.answer["browsers"]] == [(made, "mine")]
    assert server_account.browser_resources.ids() == [made]
    assert pending_create_names() == []


def test_a_name_whose_undo_is_pending_is_refused_for_what_it_is(
    server_account, killed_at_the_server
):
    # No command is creating it any more: the refusal must not send the user to wait for one.
    killed_at_the_server(server_made=True, import_profile=False)
    server_account.set_answer("browser_delete", Answer.fail(503))
    again = run_console_script("browser", "create", "--type", "stealth", "--name", NAME, "--desc",
                               "")  # fmt: skip
    assert again.exit_code == 1, again.stdout + again.stderr
    assert again.answer["error_name"] == "REGISTRY_DUPLICATE_BROWSER_NAME"
    assert "an interrupted create of it is still to be undone" in again.answer["error"]
    # Its browser is found: the name is free once an undo has deleted it, whenever that is.
    assert "each browser list or create retries the undo" in again.answer["error"]
    [kept] = warnings_of(again.stderr)
    assert "will retry" in kept


def test_a_rename_to_a_name_an_unfinished_create_claims_never_reaches_the_server(
    server_account, killed_at_the_server
):
    killed_at_the_server(server_made=False, import_profile=False)
    other = run_console_script("browser", "create", "--type", "stealth", "--name", "other",
                               "--desc", "")  # fmt: skip
    assert other.exit_code == 0, other.stdout + other.stderr
    renamed = run_console_script("browser", "update", other.answer["id"], "--name", NAME)
    assert renamed.answer["error_name"] == "REGISTRY_DUPLICATE_BROWSER_NAME", renamed.stdout
    assert "claimed by a create that has not finished" in renamed.answer["error"]
    assert server_account.browser_resources.received("browser_update") == []


@pytest.mark.parametrize(
    ("delete_answer", "reason"),
    [(Answer.fail(503, "busy"), 'The server refused to delete browser "{id}": HTTP 503'),
     (Answer.hang(),
      'Could not delete browser "{id}" on the server: DELETE /v2/browser/{id}: no answer within '
      "1 s")],
    ids=["refused", "unanswered"],
)  # fmt: skip
def test_an_undo_whose_delete_did_not_happen_says_why(
    server_account, killed_at_the_server, delete_answer, reason
):
    killed_at_the_server(server_made=True)
    [made] = server_account.browser_resources.ids()
    server_account.set_answer("browser_delete", delete_answer, times=1)
    # Only the unanswered delete's wait must run out; a refusal must arrive whatever the load.
    short = {"TIDE_LOOM_HTTP_TIMEOUT": "1"} if delete_answer.kind == "hang" else {}
    listed = run_console_script("browser", "list", env=short)
    [kept] = warnings_of(listed.stderr)
    assert "Could not undo the interrupted creation" in kept
    assert f"Reason: {reason.format(id=made)}" in kept, kept
