"""The `tide-loom` command line run in process, as a user types it: the real Typer application
with the browser command module mounted, its JSON answer decoded.

    outcome = run_cli("browser", "delete", "b1")
    assert outcome.exit_code == 0, outcome.stdout
    assert outcome.answer == {"id": "b1", "name": "one"}
    again = run_cli("browser", "delete", "b1")
    assert refused(again, "REGISTRY_BROWSER_NOT_FOUND") == 'Browser "b1" not found.'
"""

from __future__ import annotations

import json
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tide_loom_cli.app import create_app
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.registry import Registry
from typer.testing import CliRunner


@dataclass(frozen=True)
class CliOutcome:
    exit_code: int
    stdout: str
    stderr: str

    @property
    def answer(self) -> Any:
        """The JSON document the command wrote to standard output."""
        return json.loads(self.stdout)


def run_cli(*args: str) -> CliOutcome:
    """Run the command; an exception the application let escape is raised here, not hidden."""
    result = CliRunner().invoke(create_app(), list(args), env={"COLUMNS": "400"})
    if result.exception is not None and not isinstance(result.exception, SystemExit):
        raise result.exception
    return CliOutcome(result.exit_code, result.stdout, result.stderr)


def refused(outcome: CliOutcome, error_name: str) -> str:
    """The message of a command that failed as ``error_name``, checked to have exited with 1."""
    assert outcome.exit_code == 1, outcome.stdout
    assert outcome.answer["error_name"] == error_name
    return outcome.answer["error"]


def local_registry() -> Registry:
    """The registry of the test's tide-loom root, as the commands open it."""
    return Registry(registry_path=registry_path())


def console_script() -> Path:
    """The installed ``tide-loom`` console script, to run as a process of its own."""
    script = Path(sys.executable).parent / "tide-loom"
    assert script.is_file(), f"console script not installed at {script}"
    return script


# Run in place of the command (same pid), with SIGINT back at its default.
_AT_A_TERMINAL = (
    "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
    "os.execv(sys.argv[1], sys.argv[1:])"
)


def as_typed_at_a_terminal(*argv: str | Path) -> list[str]:
    """``argv`` as a shell at a terminal starts it: Ctrl-C (SIGINT) at its default. A test run
    started in the background by a script inherits SIGINT ignored, and the command would then
    keep ignoring it, as a background job should."""
    return [sys.executable, "-c", _AT_A_TERMINAL, *map(str, argv)]
