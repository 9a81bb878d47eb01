"""The main job's tour of the command line, run as the main job runs it: every step passes, and
it ends with a command forwarded through the command daemon's dispatcher, whose answer it
prints."""

from __future__ import annotations

import json
import subprocess
import sys

FORWARDED = "(forwarded to the command daemon's dispatcher) proxy.regions"


def test_the_tour_forwards_a_command_and_prints_its_answer():
    toured = subprocess.run(
        [sys.executable, "-m", "tide_loom_cli.command_tour"],
        capture_output=True, text=True, timeout=300,
    )  # fmt: skip

    assert toured.returncode == 0, toured.stdout + toured.stderr
    assert FORWARDED in toured.stdout, toured.stdout
    after = toured.stdout.split(FORWARDED + "\n", 1)[1]
    answer, _ = after.split("\nbrowsers left on the stand-in server:", 1)
    assert json.loads(answer) == {"regions": [{"code": "us", "name": "United States"},
                                              {"code": "de", "name": "Germany"}]}  # fmt: skip
