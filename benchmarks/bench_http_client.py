"""The host's HTTP client against the local stand-in server, medians side by side in one run.

1. A server call's own overhead: `BaseHttpClient` (a client per request, sharing the process's
   TLS context) against one long-lived client making the same request on a new connection each
   time, as the host's does; the difference is what the host adds to a call. Goal: under 2 ms.
   Shown beside it, for scale: a client per request that makes its own TLS context, as the
   host did before.
2. A warm `browser open` in this process: the daemon's open handler with every collaborator
   answering at once except the stealth proxy push, which goes to the stand-in server for real
   (registry record, settings, the server call), opens 2 to 51 of one process. How a user meets
   the handler, a fresh `tide-loom` process per open, is bench_warm_open_process.py; the goal of
   under 20 ms is that one's.
3. Memory: an answer of 1 GiB of blanks sent gzip-compressed (1 MB on the wire), which the host
   client refuses at its bound. The peak of traced memory while it is refused, against the HTTP
   library's own decoding with the bound checked after each decoded piece. Goal: under twice
   the bound.

Figures are noisy while the machine is busy: compare them run against run.
"""

import asyncio
import os
import statistics
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import httpx

CALLS = 200
OPENS = 50
OVERHEAD_GOAL_MS = 2.0
OPEN_GOAL_MS = 20.0
API_KEY = "tl-bench-key"


def median_ms(samples: list[float]) -> float:
    return statistics.median(samples) * 1000


async def call_overhead(server) -> dict[str, float]:
    from tide_loom_kernel.infrastructure.api.browser_api import BROWSERS_PATH
    from tide_loom_kernel.infrastructure.api.http_client import BaseHttpClient, request_headers

    host_client = BaseHttpClient(server.kernel_api_config(), environ={})
    headers = request_headers(host_client.settings, "bench")

    async def own_context() -> None:
        async with httpx.AsyncClient(trust_env=False) as client:
            (await client.get(server.base_url + BROWSERS_PATH, headers=headers)).raise_for_status()

    samples: dict[str, list[float]] = {"host": [], "long-lived": [], "own context": []}
    fresh_connections = httpx.Limits(max_keepalive_connections=0)
    async with httpx.AsyncClient(trust_env=False, limits=fresh_connections) as long_lived:
        cases = {
            "host": lambda: host_client._get(BROWSERS_PATH),
            "long-lived": lambda: long_lived.get(server.base_url + BROWSERS_PATH, headers=headers),
            "own context": own_context,
        }
        for run in cases.values():
            await run()  # connections, caches and the shared context are made once
        for _ in range(CALLS):
            for name, run in cases.items():
                started = time.perf_counter()
                await run()
                samples[name].append(time.perf_counter() - started)
    return {name: median_ms(times) for name, times in samples.items()}


async def inflating_answer_peaks(server) -> tuple[int, int, int]:
    """The bound, and the peak traced memory while the host client and the library's own
    decoding meet an answer that inflates to 1 GiB."""
    from tide_loom_kernel.infrastructure.api.browser_api import BROWSERS_PATH
    from tide_loom_kernel.infrastructure.api.http_client import (
        MAX_ANSWER_BYTES,
        ApiAnswerTooLargeError,
        BaseHttpClient,
        request_headers,
    )
    from tide_loom_kernel.standin.server import Answer

    server.set_answer("browser_list", Answer.inflating(1 << 30))
    host_client = BaseHttpClient(server.kernel_api_config(), environ={})

    async def host() -> None:
        try:
            await host_client._get(BROWSERS_PATH)
        except ApiAnswerTooLargeError:
            return
        raise AssertionError("the inflating answer was not refused")

    async def library() -> None:
        headers = request_headers(host_client.settings, "bench")
        async with (
            httpx.AsyncClient(trust_env=False) as client,
            client.stream("GET", server.base_url + BROWSERS_PATH, headers=headers) as response,
        ):
            held = bytearray()
            async for piece in response.aiter_bytes():
                held += piece
                if len(held) > MAX_ANSWER_BYTES:
                    return

    peaks = []
    for run in (host, library):
        tracemalloc.start()
        try:
            await run()
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
    server.reset_answers()
    return MAX_ANSWER_BYTES, peaks[0], peaks[1]


def stealth_browser(server) -> str:
    """A stealth browser with a dynamic proxy, on the server and in the local registry."""
    from tide_loom_cli.conf.paths import registry_path
    from tide_loom_cli.registry import Registry, compute_api_key_hash
    from tide_loom_kernel import BrowserManager

    manager = BrowserManager(config=server.kernel_api_config())
    created = asyncio.run(manager.create_browser(name="bench", proxy_type=0, proxy_region="us"))
    browser_id = created.data.browser_id
    Registry(registry_path=registry_path()).create_browser(
        type="stealth",
        name="bench",
        proxy_type=0,
        dynamic_proxy="us",
        remote_browser_id=browser_id,
        api_key_hash=compute_api_key_hash(API_KEY),
    )
    return browser_id


def warm_open_ms(browser_id: str) -> float:
    sys.path.insert(0, str(Path(__file__).parent))
    import importlib

    import bench_portal_open

    portal = importlib.import_module("tide_loom_cli.command_daemon.portal")
    real_push = portal._sync_stealth_proxy_if_needed
    bench_portal_open.bind_instant_collaborators(portal, 0)
    portal._sync_stealth_proxy_if_needed = real_push
    request = {
        "globals": {"session": "bench"},
        "command_params": {"browser_id": browser_id, "url": "https://example.org/"},
    }

    async def opens() -> list[float]:
        await portal.open_browser(request)  # the first open loads what the others reuse
        times = []
        for _ in range(OPENS):
            started = time.perf_counter()
            response = await portal.open_browser(request)
            times.append(time.perf_counter() - started)
        assert type(response).__name__ == "OpenResult", response
        return times

    return median_ms(asyncio.run(opens()))


def main() -> None:
    from tide_loom_kernel.standin.server import StandInServer

    with tempfile.TemporaryDirectory(prefix="bench-http-") as home:
        with StandInServer(api_key=API_KEY) as server:
            os.environ.update(
                TIDE_LOOM_HOME=home,
                TIDE_LOOM_SERVER_URL=server.base_url,
                TIDE_LOOM_API_KEY=API_KEY,
            )
            calls = asyncio.run(call_overhead(server))
            bound, host_peak, library_peak = asyncio.run(inflating_answer_peaks(server))
            open_ms = warm_open_ms(stealth_browser(server))
    overhead = calls["host"] - calls["long-lived"]
    print(f"server call, host client (shared TLS context)   {calls['host']:8.2f} ms")
    print(f"server call, one long-lived client               {calls['long-lived']:8.2f} ms")
    print(f"server call, a client with its own TLS context   {calls['own context']:8.2f} ms")
    verdict = "ok" if overhead < OVERHEAD_GOAL_MS else "above goal"
    print(f"host's own overhead per call                     {overhead:8.2f} ms"
          f"    goal < {OVERHEAD_GOAL_MS} ms  {verdict}")  # fmt: skip
    mib = 1 << 20
    verdict = "ok" if host_peak < 2 * bound else "above goal"
    print(f"1 GiB inflating answer, host client's peak       {host_peak / mib:8.1f} MiB"
          f"  goal < {2 * bound / mib:g} MiB  {verdict}")  # fmt: skip
    print(f"1 GiB inflating answer, library's own decoding   {library_peak / mib:8.1f} MiB")
    verdict = "ok" if open_ms < OPEN_GOAL_MS else "above goal"
    print(f"warm browser open, handler time (proxy push)     {open_ms:8.2f} ms"
          f"    goal < {OPEN_GOAL_MS} ms  {verdict}")  # fmt: skip


if __name__ == "__main__":
    main()
