"""Cost of one await in a C++ coroutine against the same await in an `async def`.

Each measured coroutine awaits in a loop and is driven by a single send(), so the numbers are the
cost of the await itself, not of an event loop. Run with the project's Python:

    .venv/bin/python benchmarks/bench_coroutines.py
"""

import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "build" / "test-modules"))

import _loom_coro_cases as cases  # noqa: E402

AWAITS = 200_000
REPEAT = 5


def run(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("a benchmark coroutine suspended")


async def py_leaf():
    return None


async def py_await_leaf_loop(n):
    for _ in range(n):
        await py_leaf()


async def py_await_loop(factory, n):
    for _ in range(n):
        await factory()


def per_await(make):
    best = float("inf")
    for _ in range(REPEAT):
        coro = make()
        start = time.perf_counter()
        run(coro)
        best = min(best, time.perf_counter() - start)
    return best / AWAITS


def main():
    loop = asyncio.new_event_loop()
    try:
        done = loop.create_future()
        done.set_result(1)

        def done_future():
            return done

        rows = [
            (
                "await a C++ / async def coroutine that returns at once",
                lambda: cases.await_cpp_loop(AWAITS),
                lambda: py_await_leaf_loop(AWAITS),
            ),
            (
                "await an async def that returns at once",
                lambda: cases.await_python_loop(py_leaf, AWAITS),
                lambda: py_await_loop(py_leaf, AWAITS),
            ),
            (
                "await a done asyncio future",
                lambda: cases.await_python_loop(done_future, AWAITS),
                lambda: py_await_loop(done_future, AWAITS),
            ),
        ]
        print(f"{'case':<56} {'C++ ns':>8} {'Python ns':>10} {'C++/Python':>11}")
        for name, cpp, python in rows:
            cpp_ns = per_await(cpp) * 1e9
            python_ns = per_await(python) * 1e9
            print(f"{name:<56} {cpp_ns:>8.1f} {python_ns:>10.1f} {cpp_ns / python_ns:>11.2f}")
    finally:
        loop.close()


if __name__ == "__main__":
    main()
