"""Pieces of Python run under valgrind, where a native module's read of freed memory shows.

One valgrind process runs a whole table of cases, each in turn, and tells each case's report
apart (valgrind's start costs seconds; a case, milliseconds):

@pytest.fixture(scope="module")
def under_valgrind():
    return run_under_valgrind({"safe": code, "hazard": other}, os.path.dirname(module.__file__))

@needs_valgrind
@pytest.mark.parametrize(("case", "expected"), [("safe", False), ("hazard", True)])
def test_x(under_valgrind, case, expected):
    assert_reads_freed_memory(under_valgrind[case], expected)
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from dataclasses import dataclass

import pytest

needs_valgrind = pytest.mark.skipif(
    shutil.which("valgrind") is None, reason="valgrind is not installed"
)

_MARK = "@@case@@"
# Runs each case's code in a namespace of its own, a marker on stderr before each (written to
# the descriptor itself, in order with valgrind's own reports) and after each, with how it
# ended: "ok", or the error it raised.
_RUNNER = """
import gc, os, sys, traceback
for name, code in CASES:
    os.write(2, f"\\n{MARK} {name}\\n".encode())
    try:
        exec(compile(code, name, "exec"), {"__name__": "__main__"})
        gc.collect()
        ended = "ok"
    except BaseException:
        ended = traceback.format_exc().replace("\\n", " | ")
    os.write(2, f"\\n{MARK} ended {ended}\\n".encode())
"""


@dataclass
class CaseRun:
    """What valgrind and the case wrote while the case ran; returncode 0 when it ended
    without an error of its own or valgrind's."""

    stderr: str
    returncode: int


def run_under_valgrind(cases: dict[str, str], module_dir: str) -> dict[str, CaseRun]:
    """Each case's code run in turn by one interpreter of this Python under valgrind, with
    ``module_dir`` on its path; Python's own allocator is off, so valgrind sees every block.
    Order the cases that read freed memory last: one that crashes ends the ones after it."""
    env = dict(os.environ, PYTHONMALLOC="malloc", PYTHONPATH=module_dir)
    runner = f"CASES = {list(cases.items())!r}\nMARK = {_MARK!r}\n{_RUNNER}"
    done = subprocess.run(
        ["valgrind", "-q", "--error-exitcode=99", sys.executable, "-c", runner],
        env=env, capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    runs, name, lines = {}, None, []
    for line in done.stderr.splitlines():
        if line.startswith(f"{_MARK} ended ") and name is not None:
            ended = line.removeprefix(f"{_MARK} ended ")
            lines.append(ended)
            reported = any(line.startswith("==") for line in lines)
            runs[name] = CaseRun("\n".join(lines), 0 if ended == "ok" and not reported else 1)
            name, lines = None, []
        elif line.startswith(f"{_MARK} "):
            name, lines = line.removeprefix(f"{_MARK} "), []
        elif name is not None:
            lines.append(line)
    if name is not None:  # the process died in this case
        runs[name] = CaseRun("\n".join(lines), done.returncode or 1)
    for name in cases:
        runs.setdefault(name, CaseRun(f"not run: {done.stderr[-3000:]}", done.returncode or 1))
    return runs


def assert_reads_freed_memory(done: CaseRun, expected: bool) -> None:
    assert ("Invalid read" in done.stderr) == expected, done.stderr[-3000:]
    if not expected:
        assert done.returncode == 0, done.stderr[-3000:]
