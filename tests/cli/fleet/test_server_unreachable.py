"""A server the commands cannot use, through the command line: a stealth create and `proxy
regions` give one code and one line naming the variable to set for each cause (no server
configured, a server that never answers), and a stealth create in a fresh root against a server
that never answers waits on its listing once, says so before its long wait, and says afterwards
that the server may have made the browser."""

from __future__ import annotations

import json

import pytest
from support.console_script import run_console_script
from tide_loom_kernel.standin.server import Answer

from .conftest import API_KEY

STEALTH_CREATE = ("browser", "create", "--type", "stealth", "--name", "new", "--desc", "")
# Each command and the request it fails at.
COMMANDS = {
    "stealth-create": (STEALTH_CREATE, "POST /v2/browser"),
    "proxy-regions": (("proxy", "regions"), "GET /v2/proxy/regions"),
}
QUICK_WAITS = {"TIDE_LOOM_HTTP_TIMEOUT": "1", "TIDE_LOOM_LISTING_TIMEOUT": "0.3"}
# Long enough for the listing to reach the server on a loaded machine before it runs out.
LISTING_REACHES_THE_SERVER = {"TIDE_LOOM_LISTING_TIMEOUT": "5"}


def warnings_of(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("WARNING")]


@pytest.fixture
def no_server(tide_loom_home):
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    (tide_loom_home / "settings.json").write_text(json.dumps({"api_key": API_KEY}))
    return {}


@pytest.fixture
def silent_server(server_account):
    for route in ("browser_list", "browser_create", "proxy_regions"):
        server_account.set_answer(route, Answer.hang())
    return QUICK_WAITS


CAUSES = {
    "no_server": lambda request: (
        "The tide-loom server address is not configured; set TIDE_LOOM_SERVER_URL."
    ),
    # As every other command's request that the server leaves unanswered says it.
    "silent_server": lambda request: (
        f"{request}: no answer within 1 s; raise TIDE_LOOM_HTTP_TIMEOUT if the server is slow"
    ),
}


@pytest.mark.parametrize("cause", CAUSES)
def test_one_cause_is_one_code_and_one_line_for_every_command(request, cause):
    env = request.getfixturevalue(cause)
    for command, asked in COMMANDS.values():
        ran = run_console_script(*command, env=env)
        assert ran.exit_code == 1, ran.stdout + ran.stderr
        answer = (ran.answer["error_code"], ran.answer["error_name"], ran.answer["error"])
        assert answer == (2003, "SERVER_UNREACHABLE", CAUSES[cause](asked)), command


def test_a_fresh_stealth_create_waits_on_the_silent_servers_listing_once_and_says_why(
    server_account, silent_server
):
    ran = run_console_script(*STEALTH_CREATE, env={**silent_server, **LISTING_REACHES_THE_SERVER})
    assert ran.answer["error_name"] == "SERVER_UNREACHABLE", ran.stdout + ran.stderr
    # The new registry's seeding, the sync and the create's own look share one listing.
    assert len(server_account.browser_resources.received("browser_list")) == 1
    not_synced, before_the_wait, may_have_made = warnings_of(ran.stderr)
    assert "not brought up to date with the server" in not_synced
    assert 'asking it to create browser "new" may take up to 1 s' in before_the_wait
    assert 'The server may have created browser "new"' in may_have_made
    assert "browser list" in may_have_made


def test_a_change_the_server_leaves_unanswered_says_it_as_the_create_does(server_account):
    created = run_console_script(*STEALTH_CREATE)
    assert created.exit_code == 0, created.stdout + created.stderr
    path = f"/v2/browser/{created.answer['id']}"
    for route in ("browser_update", "browser_delete"):
        server_account.set_answer(route, Answer.hang())
    for command, asked in (
        (("browser", "update", created.answer["id"], "--name", "renamed"), f"PUT {path}"),
        (("browser", "delete", created.answer["id"]), f"DELETE {path}"),
    ):
        # Short only for the change the server leaves unanswered: the listing before it answers.
        ran = run_console_script(*command, env={"TIDE_LOOM_HTTP_TIMEOUT": "1"})
        assert ran.exit_code == 1, ran.stdout + ran.stderr
        assert CAUSES["silent_server"](asked) in ran.answer["error"]
