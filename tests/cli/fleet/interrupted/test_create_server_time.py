"""`tide-loom browser create` of a stealth browser that stops waiting for the server (its time-out,
Ctrl-C, `kill -9`) while the server goes on and makes the browser later. The server gives no
creation tag, so "made by that create" is told by time: while the server may still act on the
create, its name stays claimed and a browser of that name that appears is the create's and is
removed; once it can no longer act, a browser of that name is kept (it may be one made elsewhere),
and the command says which one and why."""

from __future__ import annotations

import json
import os
import signal
import subprocess

import pytest
from support.command_line import as_typed_at_a_terminal, console_script
from support.console_script import run_console_script
from support.polling import wait_until
from support.processes import started_processes
from tide_loom_kernel.standin.server import Answer

from ..conftest import API_KEY
from ..create_helpers import all_records
from .killed_create import (
    NAME,
    pending_create_names,
    pending_creates_settled,
    server_time_over,
    settles_in,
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
    server_account, monkeypatch, next_command
):
    assert run_console_script("browser", "list").exit_code == 0
    monkeypatch.setenv("TIDE_LOOM_HTTP_TIMEOUT", "1")
    server_account.set_answer("browser_create", Answer.late(3), times=1)
    timed_out = run_console_script(*CREATE)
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
    server_account, create_process, signum
):
    assert run_console_script("browser", "list").exit_code == 0
    server_account.set_answer("browser_create", Answer.hang())
    process = create_process("stealth", None, prefix=as_typed_at_a_terminal())
    wait_until(lambda: server_account.browser_resources.received("browser_create"))
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=60)
    if signum == signal.SIGINT:
        assert f'may still create browser "{NAME}"' in stderr.decode(), stderr.decode()
    server_account.reset_answers()
    # At once, by an impatient user: the server is still at work on the first create.
    again = run_console_script(*CREATE)
    assert again.answer["error_name"] == "REGISTRY_DUPLICATE_BROWSER_NAME", again.stdout
    assert "claimed by a create that has not finished" in again.answer["error"]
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
    server_account, create_process, another_client, maker
):
    assert run_console_script("browser", "list").exit_code == 0
    server_account.set_answer("browser_create", Answer.hang())
    process = create_process("stealth", None, prefix=as_typed_at_a_terminal())
    wait_until(lambda: server_account.browser_resources.received("browser_create"))
    process.send_signal(signal.SIGINT)
    process.communicate(timeout=60)
    server_account.reset_answers()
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
    server_account, create_process, another_client
):
    # The look asks the server while it may still act on the create, and hears back only after:
    # the browser it finds may have been made after that time, by the user elsewhere.
    assert run_console_script("browser", "list").exit_code == 0
    server_account.set_answer("browser_create", Answer.hang())
    process = create_process("stealth", None)
    wait_until(lambda: server_account.browser_resources.received("browser_create"))
    process.send_signal(signal.SIGKILL)
    process.wait()
    server_account.reset_answers()
    settles_in(2)
    server_account.set_answer("browser_list", Answer.late(8), times=1)
    patient = {**os.environ, "TIDE_LOOM_LISTING_TIMEOUT": "20"}
    with started_processes() as started:
        looking = subprocess.Popen(
            [str(console_script()), "browser", "list"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=patient,
        )
        started.append(looking)
        wait_until(lambda: server_account.browser_resources.received("browser_list"))
        wait_until(lambda: pending_creates_settled(), timeout=30)
        elsewhere = run_console_script(*CREATE, env=another_client)
        assert elsewhere.exit_code == 0, elsewhere.stdout + elsewhere.stderr
        stdout, stderr = looking.communicate(timeout=60)
    assert looking.returncode == 0, stderr.decode()
    [kept] = warnings_of(stderr.decode())
    assert f'Kept server browser "{NAME}" ({elsewhere.answer["id"]})' in kept
    assert server_account.browser_resources.ids() == [elsewhere.answer["id"]]
    assert server_account.browser_resources.received("browser_delete") == []


def test_another_accounts_create_of_the_name_keeps_no_browser_of_this_account_out(
    server_account, create_process, tide_loom_home
):
    # The user moves to another account: the first account's create is left for the next
    # command of that account; the second's own browser of that name is listed meanwhile.
    assert run_console_script("browser", "list").exit_code == 0
    server_account.set_answer("browser_create", Answer.hang())
    process = create_process("stealth", None)
    wait_until(lambda: server_account.browser_resources.received("browser_create"))
    process.send_signal(signal.SIGKILL)
    process.wait()
    server_account.reset_answers()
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
    server_account.set_answer("browser_create", Answer.late(3), times=1)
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
        listed_before = len(server_account.browser_resources.received("browser_list"))
        server_account.set_answer("browser_list", Answer.hang(), times=1)
        wait_until(
            lambda: len(server_account.browser_resources.received("browser_list")) > listed_before
        )
        creating.send_signal(signal.SIGINT)
        _, stderr = creating.communicate(timeout=60)
    [said] = warnings_of(stderr.decode())
    assert f'may still create browser "{NAME}"' in said and "removes it" in said
    made = made_on_the_server(server_account)
    ran = run_console_script("browser", "list")
    [removed] = warnings_of(ran.stderr)
    assert f'Removed browser "{NAME}"' in removed
    assert made not in server_account.browser_resources.ids()
