"""Opens at the same time: two at most in the pipeline, one at a time per session, one at a time
per browser (and a lifecycle-lock timeout for an open that waits too long)."""

from __future__ import annotations

import asyncio

from support.polling import eventually
from tide_loom_cli.models import ErrorResponse, OpenResult


async def until(gate) -> None:
    await asyncio.wait_for(gate.reached.wait(), 10)


async def turns(count: int = 20) -> None:
    for _ in range(count):
        await asyncio.sleep(0)


def parsed_sessions(host) -> list[str]:
    return [event[1] for event in host.calls() if event[0] == "open_params"]


async def test_opens_of_one_session_run_one_after_the_other(portal, open_host):
    gate = open_host.gate("send")
    first = asyncio.ensure_future(portal.open_browser(open_host.request(url="https://a/")))
    await until(gate)
    second = asyncio.ensure_future(portal.open_browser(open_host.request(url="https://b/")))
    await turns()

    # The second holds a permit and waits for the session's lock.
    assert open_host.stages().count("open_command_semaphore") == 2
    assert open_host.stages().count("session_open_lock") == 1
    gate.opened.set()
    results = await asyncio.gather(first, second)

    assert [r.url for r in results] == ["https://a/", "https://b/"]
    assert parsed_sessions(open_host) == ["work", "work"]
    assert open_host.stages().count("session_open_lock") == 2


async def test_opens_of_one_browser_run_one_after_the_other(portal, open_host):
    gate = open_host.gate("send")
    first = asyncio.ensure_future(portal.open_browser(open_host.request(session="one")))
    await until(gate)
    second = asyncio.ensure_future(portal.open_browser(open_host.request(session="two")))
    await eventually(lambda: open_host.stages().count("browser_key") == 2)

    # The second has its key and waits for the browser's lifecycle lock.
    assert parsed_sessions(open_host) == ["one", "two"]
    assert [e[0] for e in open_host.calls()].count("reuse_check") == 1
    gate.opened.set()
    results = await asyncio.gather(first, second)

    assert all(isinstance(r, OpenResult) for r in results)
    assert [e[0] for e in open_host.calls()].count("reuse_check") == 2


async def test_an_open_that_waits_too_long_for_its_browser_times_out(
    portal, open_host, fast_clock, monkeypatch
):
    gate = open_host.gate("send")
    first = asyncio.ensure_future(portal.open_browser(open_host.request(session="one")))
    await until(gate)
    real_clock = portal.asyncio
    clock = fast_clock(portal, bound_scale=0.002)  # the host's 60 seconds, shortened

    second = await portal.open_browser(open_host.request(session="two"))

    assert isinstance(second, ErrorResponse)
    assert second.error == "Timed out waiting for browser lifecycle lock: stealth:b1"
    assert clock.wait_timeouts == [portal.OPEN_GLOBAL_LOCK_TIMEOUT]
    # Short only for the wait that must run out: the first open's own waits are as asked.
    monkeypatch.setattr(portal, "asyncio", real_clock)
    gate.opened.set()
    assert isinstance(await first, OpenResult)
    assert not portal._BROWSER_LIFECYCLE_LOCKS["stealth:b1"].locked()


async def test_two_opens_at_most_enter_the_pipeline(portal, open_host):
    gate = open_host.gate("send")
    opens = []
    for session in ("one", "two", "three"):
        opens.append(asyncio.ensure_future(portal.open_browser(open_host.request(session=session))))
        await turns()
    await until(gate)
    await eventually(lambda: len(parsed_sessions(open_host)) == 2)
    await eventually(lambda: open_host.stages().count("browser_key") == 2)
    await turns()

    # The first holds the send gate, the second waits on the same browser's lock (both hold a
    # permit), the third waits for a permit.
    assert parsed_sessions(open_host) == ["one", "two"]
    assert portal._OPEN_COMMAND_SEMAPHORE._value == 0
    gate.opened.set()
    results = await asyncio.gather(*opens)

    assert all(isinstance(r, OpenResult) for r in results)
    assert open_host.stages().count("open_command_semaphore") == 3
    assert parsed_sessions(open_host) == ["one", "two", "three"]
    assert portal._OPEN_COMMAND_SEMAPHORE._value == 2
