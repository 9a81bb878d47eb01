"""Worker processes that use the session state together."""

from __future__ import annotations

from pathlib import Path

import pytest
from support.workers import worker_runs

_WORKER = Path(__file__).with_name("state_worker.py")


@pytest.fixture
def run_workers(tmp_path):
    """`run_workers(job, workers=, count=)`: start worker processes together and wait for them;
    fails on any non-zero exit and kills leftovers at the end."""
    with worker_runs(_WORKER, tmp_path) as run:
        yield run
