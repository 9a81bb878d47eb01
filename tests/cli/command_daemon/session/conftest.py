"""Worker processes that use the session state together, and processes that look like session
servers."""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from support.workers import worker_runs
from tide_loom_cli.session.boot import this_boot
from tide_loom_cli.session.server_process import SERVER_MODULE, session_argument
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time

_WORKER = Path(__file__).with_name("state_worker.py")


@pytest.fixture
def run_workers(tmp_path):
    """`run_workers(job, workers=, count=)`: start worker processes together and wait for them;
    fails on any non-zero exit and kills leftovers at the end."""
    with worker_runs(_WORKER, tmp_path) as run:
        yield run


# A process that looks like a session server to whoever proves one: its command line ends in
# the server's words, and it listens on the socket it is given.
_SERVER_LIKE = (
    "import socket, sys; listener = socket.socket(socket.AF_UNIX); listener.bind(sys.argv[1]); "
    "listener.listen(); print(flush=True); sys.stdin.read()"
)


@pytest.fixture
def live_server():
    """`live_server(session)`: the runtime record fields of a live server of that session."""
    folder = Path(tempfile.mkdtemp(prefix="tl-srv-"))  # socket paths are short
    processes: list[subprocess.Popen] = []

    def serving(session_name: str) -> dict:
        socket_path = folder / f"{len(processes)}.sock"
        process = subprocess.Popen(
            [sys.executable, "-c", _SERVER_LIKE, str(socket_path), "-m", SERVER_MODULE,
             session_argument(session_name)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        )  # fmt: skip
        processes.append(process)
        process.stdout.readline()  # it listens
        return {
            "server_pid": process.pid,
            "server_started": process_start_time(process.pid),
            "server_socket": str(socket_path),
            "boot_id": this_boot(),
        }

    yield serving
    for process in processes:
        process.kill()
        process.communicate()
    shutil.rmtree(folder)
