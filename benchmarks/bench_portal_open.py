"""The daemon's open handler: its own cost per open, and its limit of two opens at a time.

1. Overhead. Every collaborator answers at once and in-process (request parse, proxy push, reuse
   check, session registry, launcher and session client, status probe, response normalisation,
   timing log), and each is timed. What is left of an open's wall time is the handler itself: the
   semaphore and the locks, the worker-thread hop of the parse, the timing records' fields, the
   pipeline's steps. Printed per open: wall time, collaborator time, the rest, and the rest once
   more with the parse run in place of its worker thread.
2. Concurrency. 50 opens of 50 sessions (50 browsers) start together; each session server takes
   a fixed time to answer. With 2 permits the opens run in 25 waves, so the wall time should be
   about 25 answers long. Printed: wall time, the time the permits predict, and their ratio.
"""

import asyncio
import logging
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

# The tests' shared builders (tests/support) import as `support`, as in the tests.
sys.path.append(str(Path(__file__).resolve().parents[1] / "tests"))

import collaborator_time  # noqa: E402
from collaborator_time import timed, timed_async  # noqa: E402
from support.builders import open_result_fields  # noqa: E402

OPENS = 2000
ROUNDS = 5
CONCURRENT = 50
ANSWER_SECONDS = 0.02


class Registry:
    """The session registry, marks kept nowhere."""

    @timed
    def mark_open_pending(self, **fields):
        return None

    @timed
    def mark_open_running(self, **fields):
        return None


class Client:
    def __init__(self, delay: float) -> None:
        self.delay = delay

    @timed_async
    async def send(self, action, **kwargs):
        if action == "_route_status":
            return SimpleNamespace(ok=False)
        if self.delay:
            await asyncio.sleep(self.delay)
        params = kwargs["params"]
        data = open_result_fields(
            session_name="bench",
            browser_key="key",
            browser_id=params["browser_id"],
            browser_type=params["browser_type"],
            url=params["url"],
            browser_reuse_policy=params["browser_reuse_policy"],
            reused=True,
        )
        return SimpleNamespace(ok=True, data=data)


def bind_instant_collaborators(portal, delay: float) -> None:
    from tide_loom_cli.session.actions.portal import OpenParams

    client = Client(delay)

    @timed
    def open_params(params, *, session_name):
        command = params["command_params"]
        return OpenParams(
            url=command["url"], browser_type="stealth", browser_id=command["browser_id"]
        )

    @timed_async
    async def ensure_browser_server(browser_key, **options):
        return client

    @timed_async
    async def sync_proxy(open_params):
        return None

    portal.trigger_package_prefetch_once = timed(lambda: None)
    portal._open_params = open_params
    portal._sync_stealth_proxy_if_needed = sync_proxy
    portal._should_force_fresh_browser_reuse_policy = timed(lambda **keywords: False)
    portal.SessionRegistry = Registry
    portal.ensure_browser_server = ensure_browser_server
    portal._normalize_ipc_response = timed(portal._normalize_ipc_response)
    portal.log_perf = timed(lambda logger, message, fields: None)


class InlineThreads:
    """asyncio, with the worker thread of `to_thread` left out (to see what the hop costs)."""

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def to_thread(self, function, /, *args, **kwargs):
        return function(*args, **kwargs)


def request(n: int) -> dict:
    return {
        "globals": {"session": f"session-{n}"},
        "command_params": {"browser_id": f"b{n}", "url": "https://example.org/"},
    }


async def overhead_round(portal) -> tuple[float, float]:
    """(wall, collaborator time) per open."""
    requests = [request(n % 10) for n in range(OPENS)]
    collaborator_time.spent = 0.0
    start = time.perf_counter()
    for params in requests:
        await portal.open_browser(params)
    wall = time.perf_counter() - start
    return wall / OPENS, collaborator_time.spent / OPENS


async def concurrent_round(portal) -> float:
    start = time.perf_counter()
    results = await asyncio.gather(*(portal.open_browser(request(n)) for n in range(CONCURRENT)))
    wall = time.perf_counter() - start
    if not all(type(r).__name__ == "OpenResult" for r in results):
        raise RuntimeError(f"benchmark open failed: {results}")
    return wall


def main() -> None:
    logging.disable(logging.CRITICAL)
    with tempfile.TemporaryDirectory(prefix="bench-portal-") as home:
        os.environ["TIDE_LOOM_HOME"] = home
        from tide_loom_cli.command_daemon import portal

        bind_instant_collaborators(portal, 0.0)
        samples = [asyncio.run(overhead_round(portal)) for _ in range(ROUNDS)]
        wall, collaborators = (statistics.median(s[i] for s in samples) for i in range(2))
        rest = wall - collaborators
        print("per open, instant collaborators          ms")
        print(f"wall time                          {wall * 1000:9.3f}")
        print(f"collaborators                      {collaborators * 1000:9.3f}")
        print(f"handler itself                     {rest * 1000:9.3f}")
        portal.asyncio = InlineThreads()
        samples = [asyncio.run(overhead_round(portal)) for _ in range(ROUNDS)]
        inline = statistics.median(s[0] - s[1] for s in samples)
        portal.asyncio = asyncio
        print(f"  without the parse's thread hop   {inline * 1000:9.3f}")

        bind_instant_collaborators(portal, ANSWER_SECONDS)
        walls = [asyncio.run(concurrent_round(portal)) for _ in range(ROUNDS)]
        wall = statistics.median(walls)
        permits = portal._MAX_CONCURRENT_OPEN_COMMANDS
        predicted = -(-CONCURRENT // permits) * ANSWER_SECONDS
        print()
        answer_ms = ANSWER_SECONDS * 1000
        print(f"{CONCURRENT} opens at once, {permits} permits, answers of {answer_ms:g} ms")
        print(f"wall time                          {wall * 1000:9.3f} ms")
        print(f"predicted by the permits           {predicted * 1000:9.3f} ms")
        print(f"wall / predicted                   {wall / predicted:9.3f}")


if __name__ == "__main__":
    main()
