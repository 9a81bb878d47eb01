"""A coroutine that starts a background task and returns before the task runs: the task module
code writes (a coroutine function taking its values by value) returns what it was given; a
lambda coroutine capturing by reference (which check-coroutine-locals refuses) reads its
captures from the spawning frame, freed by then."""

import asyncio
import os
import textwrap

import _loom_probe_captures as captures
import pytest
from support.valgrind import assert_reads_freed_memory, needs_valgrind, run_under_valgrind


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


STARTS = {"from_function": False, "from_lambda": True}  # whether it reads freed memory


@pytest.fixture(scope="module")
def under_valgrind():
    cases = {start: HAZARD.replace("START", repr(start)) for start in STARTS}
    return run_under_valgrind(cases, os.path.dirname(captures.__file__))


@needs_valgrind
@pytest.mark.parametrize(("start", "invalid_read"), STARTS.items())
def test_only_the_capturing_lambda_reads_freed_memory(under_valgrind, start, invalid_read):
    assert_reads_freed_memory(under_valgrind[start], invalid_read)
