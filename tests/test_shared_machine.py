"""What the tests' own support does so that a run holds on a machine other programs share."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

import pytest
from support.ports import held_port_for_a_child, held_refused_port

_TESTS = Path(__file__).resolve().parent


def _bind(port: int, reuse_address: bool) -> bool:
    with socket.socket() as other:
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, int(reuse_address))
        try:
            other.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


@pytest.mark.parametrize("hold", [held_refused_port, held_port_for_a_child])
def test_a_held_port_refuses_connects_and_is_nobody_elses_to_take(hold):
    with hold() as port, socket.socket() as client:
        with pytest.raises(ConnectionRefusedError):
            client.connect(("127.0.0.1", port))
        assert not _bind(port, reuse_address=False)
        if hold is held_refused_port:
            assert not _bind(port, reuse_address=True)


def test_a_port_held_for_a_child_takes_its_server():
    with held_port_for_a_child() as port:
        with HTTPServer(("127.0.0.1", port), BaseHTTPRequestHandler):  # binds and listens
            assert not _bind(port, reuse_address=True)  # one server at a time


_HANGUP_DISPOSITION = """
import signal, subprocess

def test_a_started_process_is_not_deaf_to_hangups():
    status = subprocess.run(["grep", "^SigIgn:", "/proc/self/status"], capture_output=True,
                            text=True, check=True).stdout
    ignored = int(status.split()[1], 16)
    assert not ignored & (1 << (signal.SIGHUP - 1)), status
"""


def test_processes_started_in_a_run_under_nohup_end_on_a_hangup(tmp_path):
    (tmp_path / "test_disposition.py").write_text(_HANGUP_DISPOSITION)
    path = os.pathsep.join(filter(None, [str(_TESTS), os.environ.get("PYTHONPATH")]))
    run = subprocess.run(
        ["nohup", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "-p", "support.fixtures", "test_disposition.py"],
        cwd=tmp_path, env={**os.environ, "PYTHONPATH": path}, capture_output=True, text=True,
    )  # fmt: skip
    assert run.returncode == 0, run.stdout + run.stderr
