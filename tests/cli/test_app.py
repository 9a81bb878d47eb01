"""The ``tide-loom`` application: help, global options, and the installed console script."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest
from support.command_line import console_script
from tide_loom_cli import app as app_module
from tide_loom_cli.app import create_app
from typer.testing import CliRunner


@pytest.fixture
def app_without_fleet(monkeypatch):
    monkeypatch.setattr(app_module, "load_fleet_module", lambda: None)
    return create_app()


@pytest.mark.parametrize(
    "args, exit_code, shown",
    [
        (["--help"], 0, ["browser", "proxy", "--session", "--format"]),
        ([], 2, ["browser", "proxy"]),  # no command: help, as a usage error
        (["browser", "--help"], 0, ["not part of this build"]),
        (["proxy", "--help"], 0, ["not part of this build"]),
    ],
)
def test_help_works_without_the_browser_commands(app_without_fleet, args, exit_code, shown):
    result = CliRunner().invoke(app_without_fleet, args)
    assert result.exit_code == exit_code
    for text in shown:
        assert text in result.output


def test_unknown_output_format_is_refused(app_without_fleet):
    result = CliRunner().invoke(app_without_fleet, ["--format", "xml", "browser", "--help"])
    assert result.exit_code == 2
    assert "xml" in result.output


@pytest.mark.parametrize(
    "args, error",
    [
        (["--format", "yaml", "browser", "list"],
         "Invalid value for '--format': 'yaml' is not a choice: use json or table."),
        (["browser", "update", "b1", "--static-proxy", "abc"],
         "Invalid value for '--static-proxy': 'abc' is not a whole number."),
        (["browser", "update", "b1", "--static-proxy", "1.5"],
         "Invalid value for '--static-proxy': '1.5' is not a whole number."),
        (["browser", "create", "--type", "stealth", "--name", "n", "--desc", "",
          "--static-proxy", "0"],
         "Invalid value for '--static-proxy': '0' is out of range: it should be greater than or "
         "equal to 1."),
        (["browser", "update", "b1", "--static-proxy", "-4"],
         "Invalid value for '--static-proxy': '-4' is out of range: it should be greater than or "
         "equal to 1."),
    ],
    ids=["format", "number", "fraction", "zero", "negative"],
)  # fmt: skip
def test_a_value_an_option_cannot_take_is_refused_in_our_words(args, error, tide_loom_home):
    env = {**os.environ, "TIDE_LOOM_HOME": str(tide_loom_home)}
    result = subprocess.run(
        [str(console_script()), *args], capture_output=True, text=True, env=env, timeout=60
    )
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == f"Error: {error}"


@pytest.mark.parametrize("args", [["--help"], ["browser", "--help"], ["proxy", "--help"]])
def test_installed_console_script_runs(args, tide_loom_home):
    env = {**os.environ, "TIDE_LOOM_HOME": str(tide_loom_home)}
    result = subprocess.run(
        [str(console_script()), *args], capture_output=True, text=True, env=env, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert "Usage: tide-loom" in result.stdout
    # Help never needs the registry: nothing is written under the root.
    assert not tide_loom_home.exists()


# Modules that only running a command needs: help must start without them.
NOT_NEEDED_FOR_HELP = [
    "rich",  # help is plain text
    "sqlite3",  # the registry
    "tide_loom_kernel.config",  # the kernel's settings
    "tide_loom_cli.conf.settings",
    "tide_loom_cli.command_daemon.requests",
    "tide_loom_cli.session.launcher",
]

_HELP_THEN_MODULES = r"""
import sys
sys.argv = ["tide-loom", *sys.argv[1:]]
from tide_loom_cli.main import app
try:
    app()
finally:
    print("\n".join(sys.modules), file=sys.stderr)
"""


def run_then_modules(args: list[str], home: Path) -> tuple[str, set[str]]:
    """What the command line writes for ``args`` in a fresh process, and the modules it loaded."""
    result = subprocess.run(
        [sys.executable, "-c", _HELP_THEN_MODULES, *args],
        capture_output=True, text=True, env={**os.environ, "TIDE_LOOM_HOME": str(home)},
        timeout=60, cwd="/",
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    return result.stdout, set(result.stderr.split())


@pytest.mark.parametrize("args", [["--help"], ["browser", "--help"], ["browser", "open", "--help"]])
def test_help_leaves_what_commands_need_unloaded(args, tide_loom_home):
    output, loaded = run_then_modules(args, tide_loom_home)
    assert "Usage: tide-loom" in output
    assert loaded.isdisjoint(NOT_NEEDED_FOR_HELP), sorted(loaded & set(NOT_NEEDED_FOR_HELP))


# What `browser list` has no use for: validators of options nobody gave, other commands' records.
NOT_NEEDED_FOR_LIST = [
    "typer._adapters",  # builds the validators of options
    "tide_loom_cli.models.session",  # the records `browser open` answers with
]


def test_browser_list_leaves_what_it_does_not_use_unloaded(tide_loom_home):
    output, loaded = run_then_modules(["browser", "list"], tide_loom_home)
    assert '"browsers": []' in output
    assert loaded.isdisjoint(NOT_NEEDED_FOR_LIST), sorted(loaded & set(NOT_NEEDED_FOR_LIST))
