"""Worker processes that use the session state together."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

_WORKER = Path(__file__).with_name("state_worker.py")
_WAIT = 120


@pytest.fixture
def run_workers(tmp_path):
    """`run_workers(job, workers=, count=)`: start worker processes together and wait for them;
    fails on any non-zero exit and kills leftovers at the end."""
    started: list[subprocess.Popen] = []

    def run(job: str, *, workers: int, count: int) -> None:
        go = tmp_path / f"go-{job}"
        for index in range(workers):
            command = [sys.executable, str(_WORKER), job, str(go), str(index), str(count)]
            started.append(
                subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            )
        go.touch()
        for process in started:
            _, stderr = process.communicate(timeout=_WAIT)
            assert process.returncode == 0, stderr

    yield run
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()
