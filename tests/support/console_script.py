"""The installed `tide-loom` console script run as its own process, as a user runs it in a
terminal or a shell script (the environment of the test, so its tide-loom root and HOME).

    outcome = run_console_script("--format", "table", "browser", "list", columns=80)
    assert outcome.exit_code == 0, outcome.stderr
"""

from __future__ import annotations

import os
import subprocess

from support.command_line import CliOutcome, console_script

# Guards against a hang only: a command that never ends fails the test instead of stalling it.
_HANG_GUARD_SECONDS = 120


def run_console_script(*args: str | bytes, columns: int | None = None,
                       env: dict[str, str] | None = None,
                       encoding: str = "utf-8") -> CliOutcome:  # fmt: skip
    """Run the command; ``args`` may be bytes to pass what is not valid UTF-8. Its output is read
    as ``encoding`` text; a byte that is not shows as an escape (``\\xe6``)."""
    environment = {**os.environ, **(env or {})}
    environment.pop("COLUMNS", None)
    if columns is not None:
        environment["COLUMNS"] = str(columns)
    result = subprocess.run(
        [str(console_script()), *args], capture_output=True, env=environment,
        timeout=_HANG_GUARD_SECONDS,
    )  # fmt: skip
    return CliOutcome(
        result.returncode,
        result.stdout.decode(encoding, "backslashreplace"),
        result.stderr.decode(encoding, "backslashreplace"),
    )


def run_succeeding(*args: str | bytes, **options) -> CliOutcome:
    """`run_console_script`, for a command the test needs to succeed: fails the test with what
    the command printed when it does not."""
    outcome = run_console_script(*args, **options)
    assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
    return outcome
