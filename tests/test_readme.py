"""The README's hand-try section, as a newcomer follows it: the stand-in server started in one
shell, the two `export` lines it prints pasted into a second shell, then that shell's commands,
all as the README writes them."""

from __future__ import annotations

import os
import re
import shlex
import signal
import subprocess
import tempfile
from collections.abc import Iterator
from pathlib import Path

import pytest
from support.polling import wait_until
from support.processes import started_processes

PROJECT = Path(__file__).resolve().parents[1]
SECTION = "## Try the console script by hand"
# Guards against a hang only.
_HANG_GUARD_SECONDS = 120


def section_blocks() -> list[str]:
    """The fenced shell blocks of the hand-try section, in order."""
    readme = (PROJECT / "README.md").read_text(encoding="utf-8")
    assert SECTION in readme, f"the README has no section {SECTION!r}"
    section = readme.split(SECTION, 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```sh\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)


@pytest.fixture
def newcomer_env(tmp_path: Path) -> Iterator[dict[str, str]]:
    """A shell of someone who has not set anything up: no tide-loom variables, no proxy; its
    home inside the test's folder, its temporary files in a folder of its own as short as a
    usual TMPDIR (the sessions' sockets live there, and a socket's address is short)."""
    env = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith("TIDE_LOOM_") and "proxy" not in name.lower()
    }
    home = tmp_path / "home"
    home.mkdir()
    with tempfile.TemporaryDirectory(prefix="tl-", dir="/tmp", ignore_cleanup_errors=True) as temp:
        yield env | {"HOME": str(home), "TMPDIR": temp, "NO_PROXY": "127.0.0.1,localhost"}


def test_the_hand_try_section_runs_as_written(newcomer_env, tmp_path):
    start_server, commands, once_closed = section_blocks()
    printed = tmp_path / "stand-in.out"

    with started_processes() as started, printed.open("w") as output:
        server = subprocess.Popen(
            shlex.split(start_server), cwd=PROJECT, env=newcomer_env, stdout=output, text=True
        )
        started.append(server)

        def export_lines() -> list[str]:
            return [line for line in printed.read_text().splitlines() if line.startswith("export")]

        wait_until(lambda: len(export_lines()) == 2 or server.poll() is not None, timeout=60)
        assert server.poll() is None, f"the stand-in ended: {printed.read_text()}"
        pasted = "\n".join(export_lines())
        assert "TIDE_LOOM_SERVER_URL=" in pasted and "TIDE_LOOM_API_KEY=" in pasted

        shell = subprocess.run(
            ["bash", "-e", "-c", f"{pasted}\n{commands}\n{once_closed}"],
            cwd=PROJECT,
            env=newcomer_env,
            capture_output=True,
            text=True,
            timeout=_HANG_GUARD_SECONDS,
        )
        assert shell.returncode == 0, f"{shell.stdout}\n{shell.stderr}"
        assert "renamed" in shell.stdout
        # The open started the stand-in browser, which list then saw running in session s1.
        assert '"browser_pid": ' in shell.stdout and '"state": "running"' in shell.stdout

        server.send_signal(signal.SIGINT)  # Ctrl-C
        assert server.wait(timeout=_HANG_GUARD_SECONDS) == 0
    assert printed.read_text().endswith("stand-in server stopped\n")
