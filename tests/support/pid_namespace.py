"""Running a Python script as the first process of a pid namespace of its own, where it can
choose the pid the next process gets (/proc/sys/kernel/ns_last_pid): a test makes a pid pass
from one process to another at the very moment it needs, as a busy machine does by chance.

`reuse_pid(pid, command)` (inside the script) starts `command` as pid `pid`, once that pid is
free. Tests skip where the system gives no pid namespaces.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import textwrap

import pytest

_PROBE = "open('/proc/sys/kernel/ns_last_pid', 'w').write('100')"

# Put before the script's own text: what it needs to reuse a pid.
PRELUDE = textwrap.dedent(
    """
    import subprocess


    def reuse_pid(pid, command):
        with open("/proc/sys/kernel/ns_last_pid", "w") as last:
            last.write(str(pid - 1))
        process = subprocess.Popen(command)
        assert process.pid == pid, (process.pid, pid)
        return process
    """
)


def _unshare() -> list[str]:
    return [shutil.which("unshare") or "unshare", "--pid", "--fork", "--mount-proc"]


def run_in_pid_namespace(script: str, *arguments: str, timeout: float = 60.0) -> str:
    """Runs `script` (after PRELUDE) with `arguments` as pid 1 of a new pid namespace, its
    /proc that namespace's; returns its stdout. Skips the test where that cannot be done."""
    probe = subprocess.run([*_unshare(), sys.executable, "-c", _PROBE], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no pid namespace of our own here: {probe.stderr.decode(errors='replace')}")
    ran = subprocess.run(
        [*_unshare(), sys.executable, "-c", PRELUDE + textwrap.dedent(script), *arguments],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert ran.returncode == 0, ran.stderr
    return ran.stdout
