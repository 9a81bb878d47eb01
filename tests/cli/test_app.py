"""The ``tide-loom`` application: help, global options, and the installed console script."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest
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


def _console_script() -> Path:
    script = Path(sys.executable).parent / "tide-loom"
    assert script.is_file(), f"console script not installed at {script}"
    return script


@pytest.mark.parametrize("args", [["--help"], ["browser", "--help"], ["proxy", "--help"]])
def test_installed_console_script_runs(args, tide_loom_home):
    env = {**os.environ, "TIDE_LOOM_HOME": str(tide_loom_home)}
    result = subprocess.run(
        [str(_console_script()), *args], capture_output=True, text=True, env=env, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert "Usage: tide-loom" in result.stdout
    # Help never needs the registry: nothing is written under the root.
    assert not tide_loom_home.exists()
