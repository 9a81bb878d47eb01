"""Abandoning a task where it waits, as a caller that drops it does, and checking that one
garbage collection frees it, with every context manager it entered exited, as it does for the
same code written in Python.

The task is kept alive only by reference cycles: the awaitable it waits on and the context
managers it entered point back at it, as real ones do (a future's callbacks, a lock's owner).
"""

import asyncio
import gc
import weakref


class Snag:
    """An awaitable that never finishes. The iterator awaiting it points back at the task."""

    def __init__(self):
        self.reached = asyncio.Event()

    def __await__(self):
        task = asyncio.current_task()  # noqa: F841 -- the reference back at the task
        self.reached.set()
        return (yield from asyncio.get_running_loop().create_future().__await__())


class EnteredBack:
    """An async context manager that keeps the task entering it (as a lock keeps its owner);
    `exits` gets the exception type name each `__aexit__` saw (None for a clean exit).
    With a `snag`, entering waits there."""

    def __init__(self, exits, snag=None):
        self.exits, self.snag, self.task = exits, snag, None

    async def __aenter__(self):
        self.task = asyncio.current_task()
        if self.snag is not None:
            await self.snag
        return self

    async def __aexit__(self, exc_type, exc, tb):
        self.exits.append(exc_type.__name__ if exc_type else None)
        return False


async def abandon(coroutine, snag):
    """Runs `coroutine` as a task until it waits at `snag`, drops the task and collects once.
    Returns True when the task is gone."""
    task = asyncio.ensure_future(coroutine)
    del coroutine
    waiting = asyncio.ensure_future(snag.reached.wait())
    await asyncio.wait([task, waiting], return_when=asyncio.FIRST_COMPLETED)
    assert not task.done(), f"the task ended before it reached the snag: {task.result()!r}"
    gone = weakref.ref(task)
    del task
    gc.collect()
    return gone() is None
