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

# A chain of `levels` Python coroutines, each awaiting the next through `level` (the toolkit's
# await_value, or a Python coroutine doing the same), run in a thread with a 256 KiB stack or
# in the main thread with the recursion limit raised. Prints the result or the error's name.
MIXED_CHAIN = textwrap.dedent(
    """
    import asyncio, sys, threading
    import _loom_coro_cases as cases

    async def python_level(awaitable):
        return await awaitable

    level = cases.await_value if sys.argv[1] == "toolkit" else python_level

    async def chain(n):
        if n == 0:
            return 0
        return await level(chain(n - 1)) + 1

    def run():
        try:
            print(asyncio.run(chain(int(sys.argv[2]))))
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


def run_mixed_chain(side, levels, where):
    completed = subprocess.run(
        [sys.executable, "-c", MIXED_CHAIN, side, str(levels), where],
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        capture_output=True,
        text=True,
        timeout=120,
    )
    return completed.returncode, completed.stdout.strip(), completed.stderr


def test_a_mixed_chain_in_the_main_thread_finishes_as_the_python_twin_does():
    assert run_mixed_chain("python", 600, "main")[:2] == (0, "600")
    assert run_mixed_chain("toolkit", 600, "main")[:2] == (0, "600")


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
    def limit_stack():
        if stack_limit is not None:
            import resource

            resource.setrlimit(resource.RLIMIT_STACK, (stack_limit, stack_limit))

    return subprocess.run(
        [sys.executable, "-c", MAIN_THREAD_STACK, *args], capture_output=True, text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, preexec_fn=limit_stack,
        timeout=120,
    )  # fmt: skip


def test_the_main_thread_stack_is_found_without_reading_the_memory_map():
    done = run_in_main_thread()
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 4096  # the reads of /proc/self/io itself


def test_a_chain_deeper_than_the_main_thread_stack_ends_without_a_signal():
    done = run_in_main_thread("200000", stack_limit=2 << 20)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["RecursionError"]


@pytest.fixture
def deep_recursion():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(60_000)
    yield
    sys.setrecursionlimit(limit)


async def py_chain(awaitable, depth):
    if depth == 0:
        return await awaitable
    return await py_chain(awaitable, depth - 1) + 1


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


def test_a_level_whose_frame_is_gone_shows_nothing():
    import asyncio

    loop = asyncio.new_event_loop()
    gate = loop.create_future()
    coro = cases.chain(gate, 3)
    coro.send(None)
    level = coro.cr_await.cr_await
    frame = level.cr_frame
    assert (level.cr_running, frame.f_lineno > 0) == (False, True)
    gate.set_result(1)
    with pytest.raises(StopIteration):
        coro.send(None)
    assert (level.cr_await, level.cr_frame, level.cr_code, frame.f_lineno) == (None,) * 4
    loop.close()
