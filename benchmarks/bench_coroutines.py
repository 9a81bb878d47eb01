"""Cost of awaits in C++ coroutines against the same awaits in `async def`, side by side.

Each case runs a whole coroutine by a single send() at two depths (or await counts) and takes the
difference, so what is measured is the cost per level (per await); making and driving the
outermost coroutine cancels out on each side. Run after `bash scripts/setup`:

    .venv/bin/python benchmarks/bench_coroutines.py
"""

import asyncio
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "build" / "test-modules"))

import _loom_coro_cases as cases  # noqa: E402
from side_by_side import medians, print_header, print_ratio  # noqa: E402

DEPTH = 10
NUMBER = 5_000
ROUNDS = 41


def run(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("a benchmark coroutine suspended")


async def py_nest(depth):
    if depth == 0:
        return None
    result = await py_nest(depth - 1)
    return result


async def py_leaf():
    return None


async def py_await_loop(factory, n):
    for _ in range(n):
        await factory()


def per_level(times, side):
    return (times[f"{side} {DEPTH}"] - times[f"{side} 0"]) / DEPTH * 1e9


def compare(case, toolkit, python, goal=None):
    """toolkit(n) / python(n) make the coroutine with n levels (awaits)."""
    times = medians(
        {
            f"toolkit {DEPTH}": lambda: run(toolkit(DEPTH)),
            f"python {DEPTH}": lambda: run(python(DEPTH)),
            "toolkit 0": lambda: run(toolkit(0)),
            "python 0": lambda: run(python(0)),
        },
        NUMBER,
        ROUNDS,
    )
    print_ratio(case, per_level(times, "toolkit"), per_level(times, "python"), goal)


def main():
    loop = asyncio.new_event_loop()
    try:
        done = loop.create_future()
        done.set_result(1)

        def done_future():
            return done

        print_header()
        compare(f"C++ awaits C++, per level of a {DEPTH}-deep chain", cases.nest, py_nest, 0.5)
        compare(
            "await an async def that returns at once",
            lambda n: cases.await_python_loop(py_leaf, n),
            lambda n: py_await_loop(py_leaf, n),
        )
        compare(
            "await a done asyncio future",
            lambda n: cases.await_python_loop(done_future, n),
            lambda n: py_await_loop(done_future, n),
        )
    finally:
        loop.close()


if __name__ == "__main__":
    main()
