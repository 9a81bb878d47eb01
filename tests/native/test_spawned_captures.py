"""A coroutine that starts a background task and returns before the task runs: the task module
code writes (a coroutine function taking its values by value) returns what it was given; a
lambda coroutine capturing by reference (which check-coroutine-locals refuses) reads its
captures from the spawning frame, freed by then."""

import asyncio
import os
import shutil
import subprocess
import sys
import textwrap

import _loom_probe_captures as captures
import pytest


async def spawn_then_run(start):
    gate = asyncio.Event()
    task = await start(gate.wait, "kept")
    for _ in range(3):
        await asyncio.sleep(0)
    gate.set()
    return await task


def test_a_task_from_a_function_returns_its_value():
    assert asyncio.run(spawn_then_run(captures.from_function)) == "kept"


HAZARD = textwrap.dedent("""
    import asyncio
    import gc
    import _loom_probe_captures as captures

    async def main():
        gate = asyncio.Event()
        task = await getattr(captures, START)(gate.wait, "kept" * 3)
        gc.collect()
        for _ in range(3):
            await asyncio.sleep(0)
        gate.set()
        await task

    asyncio.run(main())
""")


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.parametrize(
    ("start", "invalid_read"), [("from_function", False), ("from_lambda", True)]
)
def test_only_the_capturing_lambda_reads_freed_memory(start, invalid_read):
    env = dict(os.environ, PYTHONMALLOC="malloc")
    env["PYTHONPATH"] = os.path.dirname(captures.__file__)
    done = subprocess.run(
        ["valgrind", "-q", "--error-exitcode=99", sys.executable, "-c",
         HAZARD.replace("START", repr(start))],
        env=env, capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    assert ("Invalid read" in done.stderr) == invalid_read, done.stderr[-3000:]
    if not invalid_read:
        assert done.returncode == 0, done.stderr[-3000:]
