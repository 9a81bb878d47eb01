"""Cost of awaits in C++ coroutines against the same awaits in `async def`, side by side.

Each case runs a whole coroutine by a single send() at two depths (or await counts) and takes the
difference, so what is measured is the cost per level (per await); making and driving the
outermost coroutine cancels out on each side. The "fresh coroutine" rows time a whole coroutine
of a module function instead, made and driven to its end, against its `async def` twin: what every
awaited coroutine that waits on I/O pays once, its first suspension included. Calling the awaited
`async def` and sending into it from C enters the interpreter's eval loop each time, where the
twin's frame runs both inline: that costs the C++ side about 300 instructions more (callgrind),
which it wins back by making, stepping and ending its own coroutine with fewer than the
interpreter does (the done-future row shows that part alone). The two sides are about even, so
the ratio of that row sits near 1.0 and moves with the machine. Run after `bash scripts/setup`:

    .venv/bin/python benchmarks/bench_coroutines.py
"""

import asyncio
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "build" / "test-modules"))

import _loom_coro_cases as cases  # noqa: E402
import _loom_probe as probe  # noqa: E402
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


def drive(coro):
    """Sends until the coroutine returns, as a loop resumes a task that awaited sleep(0)."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


async def add_later(a, b):  # the twin of probe.add_later
    await asyncio.sleep(0)
    return a + b


async def await_then_raise(awaitable, error):  # the twin of probe.await_then_raise
    value = await awaitable
    if error is not None:
        raise error
    return value


async def py_sleep_loop(module, n):
    for _ in range(n):
        await module.sleep(0)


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


def compare(case, toolkit, python, goal=None, runner=run):
    """toolkit(n) / python(n) make the coroutine with n levels (awaits)."""
    times = medians(
        {
            f"toolkit {DEPTH}": lambda: runner(toolkit(DEPTH)),
            f"python {DEPTH}": lambda: runner(python(DEPTH)),
            "toolkit 0": lambda: runner(toolkit(0)),
            "python 0": lambda: runner(python(0)),
        },
        NUMBER,
        ROUNDS,
    )
    print_ratio(case, per_level(times, "toolkit"), per_level(times, "python"), goal)


def compare_fresh(done):
    """A fresh coroutine made and driven to its end, side by side with its twin."""
    rows = {
        # Each side calls its function through a local name, as bench_functions does: the same
        # lookup on both.
        "fresh coroutine: await asyncio.sleep(0) once": (
            lambda f=probe.add_later: drive(f(1, 2)),
            lambda f=add_later: drive(f(1, 2)),
            1.0,
        ),
        "fresh coroutine: await a done future once": (
            lambda f=probe.await_then_raise: drive(f(done, None)),
            lambda f=await_then_raise: drive(f(done, None)),
            None,
        ),
    }
    calls = {"empty": lambda: None}
    for name, (ours, theirs, _) in rows.items():
        calls[f"toolkit {name}"] = ours
        calls[f"python {name}"] = theirs
    times = medians(calls, NUMBER, ROUNDS)
    for name, (_, _, goal) in rows.items():
        ours = (times[f"toolkit {name}"] - times["empty"]) * 1e9
        theirs = (times[f"python {name}"] - times["empty"]) * 1e9
        print_ratio(name, ours, theirs, goal)


WALK_DEPTH = 2_000


def walk(coro):
    """Follows cr_await from `coro` down to the awaited future, as a task dump does."""
    awaited = coro.cr_await
    while hasattr(awaited, "cr_await"):
        awaited = awaited.cr_await


def compare_walk(loop):
    """Walking cr_await down a suspended chain, per level: a step each, however deep."""
    chains = {
        "toolkit": cases.chain(loop.create_future(), WALK_DEPTH),
        "python": py_chain(loop.create_future(), WALK_DEPTH),
    }
    for coro in chains.values():
        coro.send(None)
    try:
        times = medians({side: lambda c=coro: walk(c) for side, coro in chains.items()}, 5, 21)
    finally:
        for coro in chains.values():
            coro.close()
    per = {side: seconds / WALK_DEPTH * 1e9 for side, seconds in times.items()}
    print_ratio(f"walk cr_await, per level of a {WALK_DEPTH}-deep chain", per["toolkit"],
                per["python"], None)  # fmt: skip


async def py_chain(awaitable, depth):
    if depth == 0:
        return await awaitable
    return await py_chain(awaitable, depth - 1) + 1


def main():
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 4 * WALK_DEPTH))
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
        compare(
            "await asyncio.sleep(0) again, per await",
            lambda n: cases.sleep_loop(asyncio, n),
            lambda n: py_sleep_loop(asyncio, n),
            runner=drive,
        )
        compare_fresh(done)
        compare_walk(loop)
    finally:
        loop.close()


if __name__ == "__main__":
    main()
