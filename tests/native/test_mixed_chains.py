"""Chains that alternate toolkit and Python coroutines, side by side with the same chain made of
Python coroutines only: they run as deep as the interpreter lets the Python twin run, and where
the C stack runs out first they stop with RecursionError, never with a signal. Walking cr_await
down a long chain takes a step per level, as it does in Python."""

import os
import subprocess
import sys
import textwrap

import _loom_coro_cases as cases
import pytest
from support.coroutine_chains import py_chain

# A chain of `levels` Python coroutines, each awaiting the next through `level` (the toolkit's
# await_value, or a Python coroutine doing the same), run in a thread with a 256 KiB stack or
# in the main thread with the recursion limit raised. The innermost level returns 0, or with
# "sort" first recurses through sorted() as deep as the interpreter allows. Prints the result and
# what stopped that recursion, or the error's name.
MIXED_CHAIN = textwrap.dedent(
    """
    import asyncio, sys, threading
    import _loom_coro_cases as cases

    async def python_level(awaitable):
        return await awaitable

    level = cases.await_value if sys.argv[1] == "toolkit" else python_level

    def nested_sort(n):
        return 0 if n == 0 else sorted([n], key=lambda v: nested_sort(n - 1))[0]

    stopped = []

    def innermost():
        if sys.argv[4:] == ["sort"]:
            try:
                nested_sort(100_000)
            except RecursionError:
                stopped.append("inner RecursionError")
        return 0

    async def chain(n):
        if n == 0:
            return innermost()
        return await level(chain(n - 1)) + 1

    def run():
        try:
            print(asyncio.run(chain(int(sys.argv[2]))), *stopped)
        except RecursionError:
            print("RecursionError")

    if sys.argv[3] == "thread":
        threading.stack_size(256 * 1024)
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    else:
        sys.setrecursionlimit(100_000)
        run()
    """
)


def with_stack_limit(limit):
    """What a child process runs before it starts: its main thread's stack limit set."""

    def set_limit():
        if limit is not None:
            import resource

            resource.setrlimit(resource.RLIMIT_STACK, (limit, limit))

    return set_limit


def run_mixed_chain(side, levels, where, *innermost, stack_limit=None):
    completed = subprocess.run(
        [sys.executable, "-c", MIXED_CHAIN, side, str(levels), where, *innermost],
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        preexec_fn=with_stack_limit(stack_limit),
        capture_output=True,
        text=True,
        timeout=120,
    )
    return completed.returncode, completed.stdout.strip(), completed.stderr


# Each toolkit level enters the interpreter again for the Python level it awaits; that is
# charged to the interpreter's C recursion budget only where the stack could not hold it
# anyway. 2,000 levels took 1,500 units of that budget, twice what it has.
@pytest.mark.parametrize(
    "levels, stack_limit",
    [pytest.param(2_000, 8 << 20, id="8 MiB stack"), pytest.param(25_000, 64 << 20, id="64 MiB")],
)
def test_a_mixed_chain_in_the_main_thread_finishes_as_the_python_twin_does(levels, stack_limit):
    for side in ("python", "toolkit"):
        status, out, err = run_mixed_chain(side, levels, "main", stack_limit=stack_limit)
        assert (status, out) == (0, str(levels)), err


# Deep C recursion in the innermost level, however deep the chain above it: the interpreter's
# count stops it before the stack ends, as it stops the same recursion at the top of a thread.
@pytest.mark.parametrize("levels", [0, 6_000, 10_000, 12_000, 13_000, 20_000])
def test_c_recursion_below_a_deep_mixed_chain_ends_with_recursion_error(levels):
    status, out, err = run_mixed_chain("toolkit", levels, "main", "sort", stack_limit=8 << 20)
    assert status == 0, err
    assert out in (f"{levels} inner RecursionError", "RecursionError")


def test_a_mixed_chain_in_a_small_thread_stack_ends_without_a_signal():
    assert run_mixed_chain("python", 400, "thread")[:2] == (0, "400")
    status, out, err = run_mixed_chain("toolkit", 400, "thread")
    # The Python twin needs no C stack per level; each toolkit level does: deeper than the stack
    # holds, the chain stops with RecursionError and the process goes on.
    assert status == 0, err
    assert out in ("400", "RecursionError")


# The main thread's first toolkit step finds where the thread's C stack ends; prints how many
# bytes the process read meanwhile (the memory map of a process with many libraries is tens of
# kilobytes), or, with a depth, runs a chain that deep with the recursion limit raised.
MAIN_THREAD_STACK = textwrap.dedent(
    """
    import asyncio, sys
    import _loom_coro_cases as cases

    def bytes_read():
        with open("/proc/self/io") as io:
            return int(io.readline().split()[1])

    async def chain(n):
        return 0 if n == 0 else await cases.await_value(chain(n - 1)) + 1

    async def first_step():
        before = bytes_read()
        await cases.await_value(asyncio.sleep(0))
        return bytes_read() - before

    if len(sys.argv) > 1:
        sys.setrecursionlimit(10 * int(sys.argv[1]))
        try:
            print(asyncio.run(chain(int(sys.argv[1]))))
        except RecursionError:
            print("RecursionError")
    else:
        print(asyncio.run(first_step()))
    """
)


def run_in_main_thread(*args: str, stack_limit: int | None = None):
    return subprocess.run(
        [sys.executable, "-c", MAIN_THREAD_STACK, *args], capture_output=True, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        preexec_fn=with_stack_limit(stack_limit), timeout=120,
    )  # fmt: skip


def test_the_main_thread_stack_is_found_without_reading_the_memory_map():
    done = run_in_main_thread()
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 4096  # the reads of /proc/self/io itself


def test_a_chain_deeper_than_the_main_thread_stack_ends_without_a_signal():
    done = run_in_main_thread("200000", stack_limit=2 << 20)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["RecursionError"]


@pytest.mark.parametrize("chain", [py_chain, cases.chain], ids=["python", "toolkit"])
def test_walking_cr_await_down_a_long_chain_meets_every_level(chain, deep_recursion):
    import asyncio

    loop = asyncio.new_event_loop()
    gate = loop.create_future()
    coro = chain(gate, 20_000)
    try:
        coro.send(None)
        levels, awaited, lines = 0, coro.cr_await, set()
        while hasattr(awaited, "cr_await"):
            lines.add(awaited.cr_frame.f_lineno)
            levels, awaited = levels + 1, awaited.cr_await
        assert levels == 20_000
        assert awaited is not None  # the future's own iterator
        assert len(lines) == 2  # the recursive await, and the innermost one
    finally:
        coro.close()
        loop.close()


def test_a_level_whose_frame_is_gone_shows_nothing_but_its_kept_frame_keeps_code_and_line():
    import asyncio

    loop = asyncio.new_event_loop()
    gate = loop.create_future()
    coro = cases.chain(gate, 3)
    coro.send(None)
    level = coro.cr_await.cr_await
    frame = level.cr_frame
    code, line = frame.f_code, frame.f_lineno
    assert (level.cr_running, line > 0, code.co_name) == (False, True, "chain")
    gate.set_result(1)
    with pytest.raises(StopIteration):
        coro.send(None)
    assert (level.cr_await, level.cr_frame, level.cr_code) == (None,) * 3
    # As a Python frame kept after its coroutine ended.
    assert (frame.f_code, frame.f_lineno) == (code, line)
    loop.close()


# A chain made in full before it runs: each level holds the next, unrun. Run, as far as the stack
# lets it, or dropped unrun; either way what is left of it is freed level by level.
BUILT_CHAIN = textwrap.dedent(
    """
    import sys, warnings
    import _loom_coro_cases as cases

    async def python_level(awaitable):
        return await awaitable

    async def bottom():
        return 0

    warnings.simplefilter("ignore", RuntimeWarning)  # the unrun levels were never awaited
    level = cases.await_value if sys.argv[1] == "toolkit" else python_level
    chain = bottom()
    for i in range(int(sys.argv[2])):
        chain = (level if i % 2 else python_level)(chain)
    if sys.argv[3] == "run":
        try:
            chain.send(None)
        except StopIteration as stop:
            print(stop.value)
        except RecursionError:
            print("RecursionError")
    del chain
    print("freed")
    """
)


@pytest.mark.parametrize("how", ["run", "drop"])
@pytest.mark.parametrize("side", ["python", "toolkit"])
def test_a_deep_chain_made_before_it_runs_is_freed_without_a_signal(side, how):
    done = subprocess.run(
        [sys.executable, "-c", BUILT_CHAIN, side, "100000", how], capture_output=True, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        preexec_fn=with_stack_limit(8 << 20), timeout=120,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "freed"
