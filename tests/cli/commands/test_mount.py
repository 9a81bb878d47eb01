"""Mounting the browser command module: every command under its name, its declarations read
from the function, the global options in ``ctx.obj``, and failures as error responses."""

from __future__ import annotations

import importlib.util
import json
import logging
import sys
import time
from pathlib import Path

import pytest
import typer
from tide_loom_cli.app import create_app
from tide_loom_cli.commands import mount
from tide_loom_cli.commands.boundary import guard_command
from tide_loom_cli.commands.mount import FLEET_COMMANDS, FLEET_MODULE, load_fleet_module
from tide_loom_cli.enums import OutputFormat
from typer.testing import CliRunner

_TWIN = Path(__file__).with_name("fleet_twin.py")


@pytest.fixture
def fleet(monkeypatch):
    """The fleet-shaped twin, importable under the browser command module's own name."""
    spec = importlib.util.spec_from_file_location(FLEET_MODULE, _TWIN)
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, FLEET_MODULE, module)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def invoke(fleet):
    app = create_app()

    def run(*args: str):
        return CliRunner().invoke(app, list(args))

    return run


@pytest.mark.parametrize("group, command, function", FLEET_COMMANDS)
def test_every_command_is_mounted_with_its_help(invoke, fleet, group, command, function):
    result = invoke(group, command, "--help")
    assert result.exit_code == 0, result.output
    first_line = getattr(fleet, function).__doc__.splitlines()[0]
    assert first_line in " ".join(result.output.split())


def test_group_help_lists_the_commands(invoke):
    browser = invoke("browser", "--help").output
    for command in ("open", "list", "create", "update", "delete", "list-profiles"):
        assert command in browser
    assert "regions" in invoke("proxy", "--help").output
    assert "not part of this build" not in browser


def test_global_options_and_arguments_reach_the_command(invoke, fleet):
    before_ms = round(time.time() * 1000)
    result = invoke(
        "--session",
        "work",
        "--format",
        "table",
        "browser",
        "open",
        "abc",
        "about:blank",
        "--headed",
    )
    assert result.exit_code == 0, result.output
    [(name, obj, params)] = fleet.calls
    assert name == "portal"
    assert params == {
        "browser_id": "abc",
        "url": "about:blank",
        "headed": True,
        "allow_restart_chrome": False,
    }
    assert obj["session"] == "work"
    assert obj["format"] is OutputFormat.TABLE
    assert obj["auto_dialog"] is True
    assert obj["started_at_ms"] >= before_ms
    assert isinstance(obj["perf_start"], float)


def test_defaults_of_the_global_options(invoke, fleet):
    assert invoke("--no-auto-dialog", "browser", "list").exit_code == 0
    [(_, obj, _)] = fleet.calls
    assert (obj["session"], obj["format"], obj["auto_dialog"]) == ("", OutputFormat.JSON, False)


@pytest.mark.parametrize(
    "args, called",
    [
        (["browser", "create", "--type", "stealth", "--name", "n", "--desc", "d"], True),
        (["browser", "create", "--type", "firefox", "--name", "n", "--desc", "d"], False),
        (["browser", "create", "--type", "chrome", "--name", "n", "--desc", "d",
          "--static-proxy", "0"], False),
        (["browser", "update", "b1", "--no-confirm-before-use"], True),
        (["browser", "import-profile", "b1", "p1"], True),
        (["browser", "open"], False),
    ],
)  # fmt: skip
def test_declarations_are_what_the_command_line_parses(invoke, fleet, args, called):
    result = invoke(*args)
    assert (result.exit_code == 0) is called, result.output
    assert bool(fleet.calls) is called
    if not called:
        assert result.exit_code == 2  # a usage error, before the command runs


def test_create_gets_the_enum_member(invoke, fleet):
    invoke("browser", "create", "--type", "chrome-direct", "--name", "n", "--desc", "d")
    [(_, _, params)] = fleet.calls
    assert params["type"] == "chrome-direct" and type(params["type"]).__name__ == "BrowserType"


def test_own_error_of_a_command_becomes_an_error_response(invoke):
    result = invoke("browser", "open", "abc", "about:blank")
    assert result.exit_code == 1
    response = json.loads(result.stdout)
    assert response["error_name"] == "CLI_MISSING_SESSION_OPTION"
    assert response["error"] == "--session <name> is required."


def test_unexpected_failure_is_reported_and_logged(invoke, caplog):
    with caplog.at_level(logging.WARNING, logger="tide_loom_cli.commands.boundary"):
        result = invoke("--session", "s", "browser", "open", "explode", "x")
    assert result.exit_code == 1
    response = json.loads(result.stdout)
    assert (response["error"], response["error_name"]) == (
        "unexpected trouble",
        "COMMAND_EXECUTION_FAILED",
    )
    [record] = caplog.records
    assert record.getMessage() == "Command browser open failed" and record.exc_info


def test_table_format_reports_errors_on_stderr(invoke):
    result = invoke("--format", "table", "browser", "open", "abc", "x")
    assert result.exit_code == 1
    assert result.stdout == ""
    assert "Error: --session <name> is required. [CLI_MISSING_SESSION_OPTION]" in result.stderr


@pytest.mark.parametrize("missing, absent", [(FLEET_MODULE, True), ("tide_loom_cli.x", False)])
def test_only_an_absent_module_counts_as_absent(monkeypatch, missing, absent):
    def fail(name):
        raise ModuleNotFoundError(f"No module named {missing!r}", name=missing)

    monkeypatch.setattr(mount.importlib, "import_module", fail)
    if absent:
        assert load_fleet_module() is None
    else:
        with pytest.raises(ModuleNotFoundError):
            load_fleet_module()


def test_guarded_toolkit_function_keeps_what_typer_reads():
    """The guard around a command keeps working for the native function type the command
    module is made of: signature, text annotations and declarations come through."""
    cli = importlib.import_module("_loom_probe_cli")  # test-only native module
    app = typer.Typer()
    app.command("greet")(guard_command(cli.greet, "greet"))
    result = CliRunner().invoke(app, ["World", "-c", "2", "--loud"])
    assert (result.exit_code, result.output) == (0, "HELLO WORLD\nHELLO WORLD\n")
    help_text = CliRunner().invoke(app, ["--help"]).output
    assert "Greet someone by name." in help_text and "--title" in help_text
    assert CliRunner().invoke(app, ["World", "--count", "many"]).exit_code == 2
