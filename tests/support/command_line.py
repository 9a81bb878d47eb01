"""The ``tide-loom`` command line run in this process, as a user types it.

ran = run_cli("browser", "create", "--type", "chrome", "--name", "a", "--desc", "")
assert ran.exit_code == 0 and ran.answer["type"] == "chrome"
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

from tide_loom_cli.app import create_app
from typer.testing import CliRunner


@dataclass(frozen=True)
class Ran:
    exit_code: int
    stdout: str
    stderr: str

    @property
    def answer(self) -> Any:
        """The JSON document the command wrote."""
        return json.loads(self.stdout)


def run_cli(*args: str) -> Ran:
    result = CliRunner().invoke(create_app(), list(args), env={"COLUMNS": "400"})
    if result.exception is not None and not isinstance(result.exception, SystemExit):
        raise result.exception
    return Ran(result.exit_code, result.stdout, result.stderr)
