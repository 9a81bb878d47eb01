"""A failure the command line goes on past is one WARNING line, its error's message at its end;
its traceback only under --verbose. Run on a tide-loom root mounted read-only."""

from __future__ import annotations

import os
import shutil
import subprocess

import pytest
from support.command_line import CliOutcome, console_script, local_registry

needs_mounts = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None,
    reason="mounting the root read-only needs root and unshare",
)

# Mounts the root read-only in a mount namespace of the command's own, then runs it.
_READ_ONLY = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'

COMMANDS = [
    ("browser", "list"),
    ("browser", "create", "--type", "chrome", "--name", "second", "--desc", ""),
]


def on_a_read_only_root(root, *args: str) -> CliOutcome:
    ran = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c", _READ_ONLY, "sh", str(root),
         str(console_script()), *args],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    return CliOutcome(ran.returncode, ran.stdout, ran.stderr)


@needs_mounts
@pytest.mark.parametrize("command", COMMANDS, ids=["list", "create"])
def test_a_read_only_root_warns_in_one_line_each(tide_loom_home, command):
    local_registry().create_browser(type="chrome", name="first")

    quiet = on_a_read_only_root(tide_loom_home, *command)
    verbose = on_a_read_only_root(tide_loom_home, "--verbose", *command)

    assert quiet.exit_code == 1, quiet.stderr
    assert quiet.answer["error_name"] == "REGISTRY_STORAGE_FAILED"
    lines = quiet.stderr.splitlines()
    assert lines and all(line.startswith("WARNING ") for line in lines), lines
    assert all(line.endswith("unable to open database file.") for line in lines), lines
    assert len(set(lines)) == len(lines), lines  # one cause, one line
    assert verbose.answer == quiet.answer
    assert "Traceback (most recent call last)" in verbose.stderr
