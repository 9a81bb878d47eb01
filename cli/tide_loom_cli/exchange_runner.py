"""A blocking call of an HTTP exchange written for asyncio, so that the host's blocking clients
bound the whole exchange (headers and body) with one deadline, ``asyncio.timeout``, as its
asynchronous ones do: the synchronous HTTP client has time-outs for each read only."""

from __future__ import annotations

import asyncio
import contextvars
import threading
from collections.abc import Coroutine
from typing import Any


def run_to_end[T](exchange: Coroutine[Any, Any, T]) -> T:
    """``exchange`` run on an event loop of its own: here, or on a thread of its own where this
    thread already runs one (the calls block either way)."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        with asyncio.Runner(loop_factory=asyncio.new_event_loop) as runner:
            return runner.run(exchange)
    outcome: dict[str, Any] = {}
    context = contextvars.copy_context()

    def run() -> None:
        try:
            with asyncio.Runner(loop_factory=asyncio.new_event_loop) as runner:
                outcome["value"] = context.run(runner.run, exchange)
        except BaseException as exc:  # handed to the caller as it is
            outcome["error"] = exc

    worker = threading.Thread(target=run, name="tide-loom-exchange", daemon=True)
    worker.start()
    worker.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
