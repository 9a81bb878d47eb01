"""A piece of Python run under valgrind, where a native module's read of freed memory shows.

@needs_valgrind
def test_x():
    done = run_under_valgrind(code, os.path.dirname(module.__file__))
    assert_reads_freed_memory(done, False)
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

needs_valgrind = pytest.mark.skipif(
    shutil.which("valgrind") is None, reason="valgrind is not installed"
)


def run_under_valgrind(code: str, module_dir: str) -> subprocess.CompletedProcess[str]:
    """``code`` run by this interpreter under valgrind, with ``module_dir`` on its path; Python's
    own allocator is off, so valgrind sees every block."""
    env = dict(os.environ, PYTHONMALLOC="malloc", PYTHONPATH=module_dir)
    return subprocess.run(
        ["valgrind", "-q", "--error-exitcode=99", sys.executable, "-c", code],
        env=env, capture_output=True, text=True, timeout=600,
    )  # fmt: skip


def assert_reads_freed_memory(done: subprocess.CompletedProcess[str], expected: bool) -> None:
    assert ("Invalid read" in done.stderr) == expected, done.stderr[-3000:]
    if not expected:
        assert done.returncode == 0, done.stderr[-3000:]
