"""A coroutine that awaits once per item of a list, while the awaited code changes the list: the
loop module code writes (by index, each item read into a Local) sees what Python's
`for x in items: await ...` sees; a range-for over the list (which check-coroutine-locals
refuses) reads the list's freed item array."""

import asyncio
import os
import textwrap

import _loom_probe_loops as loops
import pytest
from support.valgrind import assert_reads_freed_memory, needs_valgrind, run_under_valgrind


async def python_twin(items, step, seen):
    for item in items:
        seen.append(item)
        await step()
    return seen


def replace_all(items):
    items[:] = ["new0", "new1"]


def clear_and_refill(items):
    items.clear()
    items.extend(["new0", "new1", "new2", "new3"])


def append(items):
    items.append("appended")


def remove_current(items):
    del items[0]


CHANGES = {
    "replace all": replace_all,
    "clear and refill": clear_and_refill,
    "append": append,
    "remove current": remove_current,
}


def run_loop(loop, change):
    items = [object(), object(), "a", "b"]
    originals = list(items)
    calls = 0

    async def step():
        nonlocal calls
        calls += 1
        if calls == 1:
            change(items)
        await asyncio.sleep(0)

    seen = asyncio.run(loop(items, step, []))
    return [originals.index(x) if x in originals else x for x in seen]


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_loop_by_index_sees_the_list_as_python_does(change):
    assert run_loop(loops.by_index, change) == run_loop(python_twin, change)


HAZARD = textwrap.dedent("""
    import asyncio
    import _loom_probe_loops as loops

    items = [object() for _ in range(3)] + ["a", "b"]

    async def step():
        if len(items) == 5:
            items.clear()  # frees the item array a range-for's iterator points into
            items.extend(["new0", "new1"])
        await asyncio.sleep(0)

    asyncio.run(getattr(loops, LOOP)(items, step, []))
""")


LOOPS = {"by_index": False, "over_list": True}  # whether it reads freed memory; safe first


@pytest.fixture(scope="module")
def under_valgrind():
    cases = {loop: HAZARD.replace("LOOP", repr(loop)) for loop in LOOPS}
    return run_under_valgrind(cases, os.path.dirname(loops.__file__))


@needs_valgrind
@pytest.mark.parametrize(("loop", "invalid_read"), LOOPS.items())
def test_only_a_range_for_over_the_list_reads_freed_memory(under_valgrind, loop, invalid_read):
    assert_reads_freed_memory(under_valgrind[loop], invalid_read)
