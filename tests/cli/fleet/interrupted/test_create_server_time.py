"""`tide-loom browser create` of a stealth browser that stops waiting for the server (its time-out,
Ctrl-C, `kill -9`) while the server goes on and makes the browser later. The server gives no
creation tag, so "made by that create" is told by time: while the server may still act on the
create, its name stays claimed and a browser of that name that appears is the create's and is
removed; once it can no longer act, a browser of that name is kept (it may be one made elsewhere),
and the command says which one and why."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import threading

import pytest
from support.command_line import as_typed_at_a_terminal, console_script
from support.console_script import run_console_script
from support.polling import grown, wait_until
from support.processes import started_processes
from tide_loom_kernel.standin.server import Answer

from ..conftest import API_KEY
from ..create_helpers import all_records
from .killed_create import (
    NAME,
    pending_create_names,
    pending_creates_settled,
    server_time_over,
    shift_create_times,
)

CREATE = ("browser", "create", "--type", "stealth", "--name", NAME, "--desc", "")


def warnings_of(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("WARNING")]


def made_on_the_server(server_account) -> str:
    wait_until(lambda: server_account.browser_resources.ids(), timeout=30)
    [made] = server_account.browser_resources.ids()
    return made


@pytest.mark.parametrize("next_command", ["list", "create"])
def test_a_timed_out_create_says_the_browser_may_still_come_and_the_next_command_removes_it(
    server_account, next_command
):
    assert run_console_script("browser", "list").exit_code == 0
    gave_up = threading.Event()
    server_account.set_answer("browser_create", Answer.held(gave_up), times=1)
    # The short wait is this create's alone: the next command's answers must arrive.
    timed_out = run_console_script(*CREATE, env={"TIDE_LOOM_HTTP_TIMEOUT": "1"})
    gave_up.set()
    assert timed_out.answer["error_name"] == "SERVER_UNREACHABLE", timed_out.stderr
    [said] = warnings_of(timed_out.stderr)
    assert f'may still create browser "{NAME}"' in said and "removes it" in said
    made = made_on_the_server(server_account)  # after the client gave up
    ran = run_console_script(*(CREATE if next_command == "create" else ("browser", "list")))
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    [removed] = warnings_of(ran.stderr)
    assert f'Removed browser "{NAME}"' in removed
    assert made not in server_account.browser_resources.ids()
    assert [r.name for r in all_records()] == ([NAME] if next_command == "create" else [])
    assert pending_create_names() == []


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGKILL], ids=["ctrl-c", "kill-9"])
def test_the_name_stays_claimed_while_the_server_may_still_make_the_browser(
    server_account, killed_at_the_server, signum
):
    stderr = killed_at_the_server(signum=signum)
    if signum == signal.SIGINT:
        assert f'may still create browser "{NAME}"' in stderr, stderr
    # At once, by an impatient user: the server is still at work on the first create.
    again = run_console_script(*CREATE)
    assert again.answer["error_name"] == "REGISTRY_DUPLICATE_BROWSER_NAME", again.stdout
    assert "claimed by a create that has not finished" in again.answer["error"]
    # Until when: the end of the server's time to act on that create.
    until = re.search(r"run the command again after (\d\d):(\d\d):(\d\d) \(in (\d+) s\)",
                      again.answer["error"])  # fmt: skip
    assert until is not None, again.answer["error"]
    assert 0 < int(until[4]) <= 90
    listed = run_console_script("browser", "list")
    assert (listed.exit_code, listed.answer["total"], listed.stderr) == (0, 0, "")
    made = server_account.browser_resources.add(name=NAME)  # the first create, late
    later = run_console_script("browser", "list")
    assert later.answer["total"] == 0, later.stderr
    [removed] = warnings_of(later.stderr)
    assert f'Removed browser "{NAME}"' in removed
    created = run_console_script(*CREATE)
    assert created.exit_code == 0, created.stdout + created.stderr
    assert [(r.id, r.name) for r in all_records()] == [(created.answer["id"], NAME)]
    assert server_account.browser_resources.ids() == [created.answer["id"]]
    assert made not in server_account.browser_resources.ids()


@pytest.fixture
def another_client(tmp_path, server_account):
    """`tide-loom` on another machine of the same account: its own root."""
    home = tmp_path / "other-machine"
    home.mkdir()
    settings = {"api_key": API_KEY, "server_url": server_account.base_url}
    (home / "settings.json").write_text(json.dumps(settings))
    return {"TIDE_LOOM_HOME": str(home)}


@pytest.mark.parametrize("maker", ["the-create-late", "another-client"])
def test_after_the_servers_time_a_browser_of_the_name_is_kept_and_named(
    server_account, killed_at_the_server, another_client, maker
):
    killed_at_the_server(signum=signal.SIGINT)
    server_time_over()
    if maker == "the-create-late":
        made = server_account.browser_resources.add(name=NAME)
    else:  # the user, elsewhere, once the create here had failed
        elsewhere = run_console_script(*CREATE, env=another_client)
        assert elsewhere.exit_code == 0, elsewhere.stdout + elsewhere.stderr
        made = elsewhere.answer["id"]
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stderr
    [kept] = warnings_of(listed.stderr)
    assert f'Kept server browser "{NAME}" ({made})' in kept
    assert server_account.browser_resources.ids() == [made]
    assert server_account.browser_resources.received("browser_delete") == []
    assert [(b["id"], b["name"]) for b in listed.answer["browsers"]] == [(made, NAME)]
    assert pending_create_names() == []
    assert run_console_script("browser", "list").stderr == ""


def test_a_browser_made_elsewhere_after_the_servers_time_is_kept_though_the_look_began_before(
    server_account, killed_at_the_server, another_client
):
    # The look asks the server while it may still act on the create, and hears back only after:
    # the browser it finds may have been made after that time, by the user elsewhere.
    killed_at_the_server()
    elsewhere_done = threading.Event()
    server_account.set_answer("browser_list", Answer.held(elsewhere_done), times=1)
    patient = {**os.environ, "TIDE_LOOM_LISTING_TIMEOUT": "120"}
    looked = grown(lambda: len(server_account.browser_resources.received("browser_list")))
    with started_processes() as started:
        looking = subprocess.Popen(
            [str(console_script()), "browser", "list"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=patient,
        )
        started.append(looking)
        wait_until(looked)  # the look's own listing holds the answer, not an earlier one
        server_time_over()  # while the look waits for its answer
        assert pending_creates_settled()
        try:
            elsewhere = run_console_script(*CREATE, env=another_client)
        finally:
            elsewhere_done.set()
        assert elsewhere.exit_code == 0, elsewhere.stdout + elsewhere.stderr
        stdout, stderr = looking.communicate(timeout=60)
    assert looking.returncode == 0, stderr.decode()
    [kept] = warnings_of(stderr.decode())
    assert f'Kept server browser "{NAME}" ({elsewhere.answer["id"]})' in kept
    assert server_account.browser_resources.ids() == [elsewhere.answer["id"]]
    assert server_account.browser_resources.received("browser_delete") == []


def test_another_accounts_create_of_the_name_keeps_no_browser_of_this_account_out(
    server_account, killed_at_the_server, tide_loom_home
):
    # The user moves to another account: the first account's create is left for the next
    # command of that account; the second's own browser of that name is listed meanwhile.
    killed_at_the_server()
    own = server_account.browser_resources.add(name=NAME)
    settings = tide_loom_home / "settings.json"
    settings.write_text(json.dumps({**json.loads(settings.read_text()), "api_key": "second-key"}))
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stderr
    assert [(b["id"], b["name"]) for b in listed.answer["browsers"]] == [(own, NAME)]
    assert pending_create_names() == [NAME]


def test_a_timed_out_create_stopped_while_it_looks_for_the_browser_still_says_it_may_come(
    server_account,
):
    # Ctrl-C after the create gave up waiting, while it lists the server to find the browser.
    assert run_console_script("browser", "list").exit_code == 0
    gave_up = threading.Event()
    server_account.set_answer("browser_create", Answer.held(gave_up), times=1)
    # Queued before it starts, not raced against its time-out: the listing before the create
    # is answered, the one after it gave up is not.
    listed_before = len(server_account.browser_resources.received("browser_list"))
    server_account.set_answer("browser_list", Answer.ok(), times=1)
    server_account.set_answer("browser_list", Answer.hang(), times=1)
    impatient = {**os.environ, "TIDE_LOOM_HTTP_TIMEOUT": "1"}
    with started_processes() as started:
        creating = subprocess.Popen(
            [*as_typed_at_a_terminal(), str(console_script()), *CREATE],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=impatient,
        )
        started.append(creating)
        wait_until(lambda: server_account.browser_resources.received("browser_create"))
        received = server_account.browser_resources.received
        wait_until(lambda: len(received("browser_list")) == listed_before + 2)
        creating.send_signal(signal.SIGINT)
        _, stderr = creating.communicate(timeout=60)
    gave_up.set()
    [said] = warnings_of(stderr.decode())
    assert f'may still create browser "{NAME}"' in said and "removes it" in said
    made = made_on_the_server(server_account)
    ran = run_console_script("browser", "list")
    [removed] = warnings_of(ran.stderr)
    assert f'Removed browser "{NAME}"' in removed
    assert made not in server_account.browser_resources.ids()


HOUR = 3600.0
YEAR = 365 * 24 * HOUR
PAST_THE_WINDOW = -2 * HOUR  # on the boot clock: the server's time is long over


@pytest.mark.parametrize(
    ("boot_seconds", "wall_seconds", "rebooted", "outcome"),
    [
        # The wall clock was set back an hour while the create waited: by the boot clock the
        # server's time is over, however far ahead the wall clock puts its end.
        (PAST_THE_WINDOW, HOUR, False, "kept"),
        # Set forward an hour: the boot clock says the server may still act.
        (0.0, -HOUR, False, "removed"),
        # Recorded in an earlier boot: the wall clock alone can tell.
        (0.0, PAST_THE_WINDOW, True, "kept"),
        (-YEAR, 0.0, True, "removed"),
        # Made while the clock ran a year ahead, then a reboot: its start lies in the future.
        (0.0, YEAR, True, "doubted"),
        # Its start ahead of this boot's clock: a record no clock can have written.
        (HOUR, 0.0, False, "doubted"),
    ],
    ids=["wall-set-back", "wall-set-forward", "rebooted-over", "rebooted-open",
         "rebooted-a-year-ahead", "ahead-of-this-boot"],
)  # fmt: skip
def test_the_servers_time_is_told_by_the_boot_clock_and_times_that_cannot_be_believed_settle(
    server_account, killed_at_the_server, boot_seconds, wall_seconds, rebooted, outcome
):
    killed_at_the_server()
    shift_create_times(boot_seconds=boot_seconds, wall_seconds=wall_seconds, rebooted=rebooted)
    made = server_account.browser_resources.add(name=NAME)  # by the create, or by the user
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stderr
    [said] = warnings_of(listed.stderr)
    if outcome == "removed":
        assert f'Removed browser "{NAME}"' in said
        assert server_account.browser_resources.ids() == []
        return
    assert f'Kept server browser "{NAME}" ({made})' in said
    assert ("cannot be believed" in said) == (outcome == "doubted"), said
    assert server_account.browser_resources.ids() == [made]
    assert server_account.browser_resources.received("browser_delete") == []
    assert [(b["id"], b["name"]) for b in listed.answer["browsers"]] == [(made, NAME)]
    assert pending_create_names() == []


@pytest.mark.parametrize("rebooted", [False, True], ids=["this-boot", "rebooted"])
def test_a_create_whose_times_cannot_be_believed_no_longer_claims_its_name(
    server_account, killed_at_the_server, rebooted
):
    # A create made while the clock ran a year ahead kept its name claimed for that year.
    killed_at_the_server()
    shift_create_times(boot_seconds=0.0 if rebooted else YEAR, wall_seconds=YEAR,
                       rebooted=rebooted)  # fmt: skip
    listed = run_console_script("browser", "list")
    [said] = warnings_of(listed.stderr)
    assert f'The interrupted create of browser "{NAME}" recorded times that cannot be' in said
    assert pending_create_names() == []
    created = run_console_script(*CREATE)
    assert created.exit_code == 0, created.stdout + created.stderr
    assert created.stderr == ""


@pytest.mark.parametrize("window", ["in-time", "after-the-servers-time"])
def test_a_key_changed_to_another_of_the_same_account_still_tells_the_creates_browser(
    server_account, tide_loom_home, monkeypatch, window
):
    # A browser of the account recorded under the first key: the second key lists it too.
    older = run_console_script("browser", "create", "--type", "stealth", "--name", "older",
                               "--desc", "")  # fmt: skip
    assert older.exit_code == 0, older.stdout + older.stderr
    gave_up = threading.Event()
    server_account.set_answer("browser_create", Answer.held(gave_up), times=1)
    timed_out = run_console_script(*CREATE, env={"TIDE_LOOM_HTTP_TIMEOUT": "1"})
    gave_up.set()
    assert "removes it" in timed_out.stderr, timed_out.stderr
    wait_until(lambda: len(server_account.browser_resources.ids()) == 2, timeout=30)
    [made] = set(server_account.browser_resources.ids()) - {older.answer["id"]}
    settings = tide_loom_home / "settings.json"
    settings.write_text(json.dumps({**json.loads(settings.read_text()), "api_key": "key-2"}))
    if window == "after-the-servers-time":
        server_time_over()
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stderr
    [said] = warnings_of(listed.stderr)
    if window == "in-time":
        assert f'Removed browser "{NAME}"' in said
        assert server_account.browser_resources.ids() == [older.answer["id"]]
    else:
        assert f'Kept server browser "{NAME}" ({made})' in said
        assert server_account.browser_resources.received("browser_delete") == []
    assert pending_create_names() == []
