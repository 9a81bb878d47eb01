"""A command that works on the browser of a `browser create --source-profile` killed mid-import
undoes that create first, as `browser list` and `browser create` do: it never works on the
half-made browser, so nothing it does is removed later."""

from __future__ import annotations

import pytest
from support.command_line import run_cli
from support.console_script import run_console_script

from ..create_helpers import all_records
from .killed_create import (
    NAME,
    cookies_held_by_another_program,
    import_leftovers,
    kill_while_importing,
)

INTERRUPTED = "its creation was interrupted before its source profile was imported"


@pytest.fixture
def killed_create(server_account, source_profile, create_process):
    """`killed_create(type)`: the record a create killed mid-import left behind."""

    def kill(browser_type: str):
        path, profile_id = source_profile
        with cookies_held_by_another_program(path):
            return kill_while_importing(create_process(browser_type, profile_id), browser_type)

    return kill


def nothing_left_of(server_account, killed, browser_type: str) -> None:
    assert all_records() == []
    assert import_leftovers(killed.id, browser_type) == []
    assert server_account.browser_resources.ids() == []


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
@pytest.mark.parametrize(
    "command",
    [("import-profile", "{id}", "{profile}"), ("update", "{id}", "--desc", "repaired")],
    ids=["import-profile", "update"],
)
def test_a_command_on_the_browser_undoes_its_create_and_says_so(
    server_account, source_profile, killed_create, browser_type, command
):
    killed = killed_create(browser_type)
    _, profile_id = source_profile
    words = [w.format(id=killed.id, profile=profile_id) for w in command]
    ran = run_console_script("browser", *words)
    assert ran.exit_code == 1, ran.stdout + ran.stderr
    assert ran.answer["error_name"] == "REGISTRY_BROWSER_NOT_FOUND"
    assert INTERRUPTED in ran.answer["error"]
    nothing_left_of(server_account, killed, browser_type)
    assert run_console_script("browser", "list").answer["total"] == 0


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
def test_deleting_the_browser_undoes_its_create(server_account, killed_create, browser_type):
    killed = killed_create(browser_type)
    ran = run_console_script("browser", "delete", killed.id)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    assert ran.answer == {"id": killed.id, "name": NAME}
    nothing_left_of(server_account, killed, browser_type)


def test_opening_the_browser_undoes_its_create(fleet, server_account, killed_create,
                                               monkeypatch):  # fmt: skip
    killed = killed_create("chrome")
    handed_on = []
    monkeypatch.setattr(fleet, "run_command", lambda *args, **kwargs: handed_on.append(args))
    ran = run_cli("--session", "s1", "browser", "open", killed.id, "https://shop.example")
    assert ran.exit_code == 1
    assert INTERRUPTED in str(ran.stdout + ran.stderr)
    assert handed_on == []
    nothing_left_of(server_account, killed, "chrome")
