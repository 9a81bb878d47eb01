"""Worker processes that start together, for tests of several processes using one store at once.

A worker script runs as ``python SCRIPT JOB... GO_FILE WORKER_INDEX COUNT``: it waits for the
start signal (`wait_for_the_start(GO_FILE)`), so that all begin at once, then does its job.

    with worker_runs(script, tmp_path) as run:
        stderrs = run("create", registry_path, workers=6, count=30)
"""

from __future__ import annotations

import contextlib
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

from support.polling import wait_until
from support.processes import started_processes

# Guards against a hang only.
_RUN_WAIT = 120
_START_WAIT = 60


@contextlib.contextmanager
def worker_runs(script: Path, folder: Path) -> Iterator[Callable[..., list[str]]]:
    """`run(*job, workers=, count=)`: start ``workers`` processes of ``script`` together and
    wait for them all; fails on any non-zero exit; returns what each wrote to stderr. A process
    still running at the end is killed. ``folder`` holds the start signals."""
    with started_processes() as started:

        def run(*job: str | Path, workers: int, count: int) -> list[str]:
            first = len(started)
            go = folder / f"go-{first}"
            arguments = [sys.executable, str(script), *map(str, job), str(go)]
            for index in range(workers):
                started.append(
                    subprocess.Popen([*arguments, str(index), str(count)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                )  # fmt: skip
            batch = started[first:]
            go.touch()
            stderrs = []
            for process in batch:
                _, stderr = process.communicate(timeout=_RUN_WAIT)
                assert process.returncode == 0, stderr
                stderrs.append(stderr)
            return stderrs

        yield run


def wait_for_the_start(go: str) -> None:
    """In a worker: return once the test has given the start signal."""
    wait_until(Path(go).exists, timeout=_START_WAIT, what="the start signal", pause=0.005)
