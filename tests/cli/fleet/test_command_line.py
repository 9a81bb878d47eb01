"""The browser command module mounted in the real command line: help for the application,
its groups and every command, in process and from the installed console script."""

from __future__ import annotations

import json
import os
import subprocess

import pytest
import typer
from support.command_line import console_script
from tide_loom_cli.app import create_app
from tide_loom_cli.commands.mount import FLEET_COMMANDS
from typer.testing import CliRunner

WIDE = {"COLUMNS": "400"}  # help rows unwrapped
WIDE_COLUMNS = int(WIDE["COLUMNS"])  # the same, for the runner, which sets its own width


def _flags(function) -> list[str]:
    flags = []
    for declaration in function.__defaults__ or ():
        if isinstance(declaration, typer.models.OptionInfo):
            flags.extend(declaration.param_decls[0].split("/"))
    return flags


def _help_texts(function) -> list[str]:
    return [declaration.help for declaration in function.__defaults__ or ()]


@pytest.fixture
def invoke(fleet):
    app = create_app()
    return lambda *args: CliRunner().invoke(app, list(args), env=WIDE, terminal_width=WIDE_COLUMNS)


@pytest.mark.parametrize(
    "args, shown",
    [
        (["--help"], ["browser", "proxy", "--session", "--format"]),
        (["browser", "--help"], ["open", "list", "create", "update", "delete", "list-profiles",
                                 "import-profile"]),
        (["proxy", "--help"], ["regions"]),
    ],
)  # fmt: skip
def test_application_and_group_help(invoke, args, shown):
    result = invoke(*args)
    assert result.exit_code == 0, result.output
    for text in shown:
        assert text in result.output
    assert "not part of this build" not in result.output


@pytest.mark.parametrize("group, command, function", FLEET_COMMANDS)
def test_command_help_shows_what_its_declarations_carry(invoke, fleet, group, command, function):
    declared = getattr(fleet, function)
    result = invoke(group, command, "--help")
    assert result.exit_code == 0, result.output
    assert f"Usage: tide-loom {group} {command}" in result.output
    for text in [declared.__doc__, *_flags(declared), *_help_texts(declared)]:
        assert text in result.output


def test_command_not_written_yet_is_reported_as_a_failure(fleet, monkeypatch):
    def browser_list(ctx: typer.Context) -> None:
        raise NotImplementedError("browser_list is not built yet")

    monkeypatch.setattr(fleet, "browser_list", browser_list)
    result = CliRunner().invoke(create_app(), ["browser", "list"], env=WIDE)
    assert result.exit_code == 1
    assert json.loads(result.stdout) == {
        "error": "browser_list is not built yet",
        "error_code": 5005,
        "error_name": "COMMAND_EXECUTION_FAILED",
        "error_data": None,
    }


@pytest.mark.parametrize("group, command, function", FLEET_COMMANDS)
def test_installed_console_script_shows_each_command(fleet, tide_loom_home, group, command,
                                                     function):  # fmt: skip
    env = {**os.environ, **WIDE, "TIDE_LOOM_HOME": str(tide_loom_home)}
    result = subprocess.run(
        [str(console_script()), group, command, "--help"],
        capture_output=True, text=True, env=env, timeout=60,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert getattr(fleet, function).__doc__ in result.stdout
