"""The open semaphore and the two lock tables: get-or-create, the lifecycle lock's time limit,
the tolerant release, and tables of each event loop's own: a new loop starts with a new
semaphore and empty tables, and never meets the locks of an open in flight on another loop."""

from __future__ import annotations

import asyncio

import pytest
from support.polling import eventually
from tide_loom_cli.errors import BrowserLifecycleLockTimeoutError
from tide_loom_cli.models import OpenResult

TABLES = [
    ("_session_open_lock", "session_name", "_SESSION_OPEN_LOCKS"),
    ("_browser_lifecycle_lock", "browser_key", "_BROWSER_LIFECYCLE_LOCKS"),
]


@pytest.mark.parametrize(("getter", "parameter", "table"), TABLES)
def test_get_or_create_keeps_one_lock_per_exact_key(portal, getter, parameter, table):
    get = getattr(portal, getter)
    first = get("work")
    assert isinstance(first, asyncio.Lock)
    assert get("work") is first
    assert get(**{parameter: "work"}) is first
    assert get("work ") is not first and get("other") is not first
    assert getattr(portal, table) == {"work": first, "work ": get("work "), "other": get("other")}


def test_the_two_tables_are_independent(portal):
    session = portal._session_open_lock("same")
    browser = portal._browser_lifecycle_lock("same")
    assert session is not browser
    assert portal._SESSION_OPEN_LOCKS == {"same": session}
    assert portal._BROWSER_LIFECYCLE_LOCKS == {"same": browser}


async def test_a_stored_lock_is_returned_held_or_free(portal):
    lock = await portal._acquire_browser_lifecycle_lock("b1")
    assert lock.locked() and portal._browser_lifecycle_lock("b1") is lock
    portal._release_browser_lifecycle_lock(lock)
    assert not lock.locked() and portal._browser_lifecycle_lock("b1") is lock


async def test_a_waiter_gets_the_lifecycle_lock_when_the_holder_releases_it(portal):
    held = await portal._acquire_browser_lifecycle_lock("b1")
    waiter = asyncio.create_task(portal._acquire_browser_lifecycle_lock("b1"))
    await asyncio.sleep(0)
    assert not waiter.done()
    # Released from another coroutine than the one that took it.
    portal._release_browser_lifecycle_lock(held)
    assert await waiter is held and held.locked()
    portal._release_browser_lifecycle_lock(held)


async def test_the_lifecycle_wait_gives_up_after_the_host_timeout(portal, monkeypatch):
    waits = []
    real_wait_for = asyncio.wait_for

    class Clock:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        def wait_for(self, awaitable, timeout):
            waits.append(timeout)
            return real_wait_for(awaitable, 0.01)

    monkeypatch.setattr(portal, "asyncio", Clock())
    monkeypatch.setattr(portal, "OPEN_GLOBAL_LOCK_TIMEOUT", 42.0)
    held = await portal._acquire_browser_lifecycle_lock("b 1")
    with pytest.raises(BrowserLifecycleLockTimeoutError) as caught:
        await portal._acquire_browser_lifecycle_lock("b 1")
    error = caught.value
    assert error.message == "Timed out waiting for browser lifecycle lock: b 1"
    assert error.__cause__ is None and error.__suppress_context__
    assert waits == [42.0, 42.0]
    assert held.locked() and portal._BROWSER_LIFECYCLE_LOCKS == {"b 1": held}
    portal._release_browser_lifecycle_lock(held)


async def test_other_failures_of_the_wait_pass_unchanged(portal):
    held = await portal._acquire_browser_lifecycle_lock("b1")
    waiter = asyncio.create_task(portal._acquire_browser_lifecycle_lock("b1"))
    await asyncio.sleep(0)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    assert held.locked()
    portal._release_browser_lifecycle_lock(held)


def test_releasing_a_free_lock_does_nothing(portal):
    lock = asyncio.Lock()
    assert portal._release_browser_lifecycle_lock(lock) is None
    portal._release_browser_lifecycle_lock(lock=lock)
    assert not lock.locked()


async def test_one_semaphore_of_two_permits_per_running_loop(portal):
    semaphore = portal._open_command_semaphore()
    assert isinstance(semaphore, asyncio.Semaphore)
    assert portal._open_command_semaphore() is semaphore is portal._OPEN_COMMAND_SEMAPHORE
    assert portal._OPEN_COMMAND_SEMAPHORE_LOOP is asyncio.get_running_loop()
    await semaphore.acquire()
    await semaphore.acquire()
    assert semaphore.locked()
    semaphore.release()
    semaphore.release()


def test_the_semaphore_needs_a_running_loop(portal):
    with pytest.raises(RuntimeError, match="no running event loop"):
        portal._open_command_semaphore()


async def contend(portal, session: str, browser_key: str) -> tuple:
    """What one open does with its guards, twice at once, so every lock is waited for."""
    semaphore = portal._open_command_semaphore()
    order = []

    async def open_once(name):
        async with semaphore, portal._session_open_lock(session):
            lock = await portal._acquire_browser_lifecycle_lock(browser_key)
            try:
                order.append(name)
                await asyncio.sleep(0)
            finally:
                portal._release_browser_lifecycle_lock(lock)

    await asyncio.gather(open_once("first"), open_once("second"))
    assert order == ["first", "second"]
    return (
        semaphore,
        portal._SESSION_OPEN_LOCKS[session],
        portal._BROWSER_LIFECYCLE_LOCKS[browser_key],
    )


def test_a_new_loop_gets_a_new_semaphore_and_empty_lock_tables(portal):
    first = asyncio.run(contend(portal, "work", "b1"))
    # Locks waited for under the first loop belong to it; the next loop must not meet them.
    second = asyncio.run(contend(portal, "work", "b1"))
    assert all(new is not old for new, old in zip(second, first, strict=True))
    assert portal._SESSION_OPEN_LOCKS == {"work": second[1]}
    assert portal._BROWSER_LIFECYCLE_LOCKS == {"b1": second[2]}


async def test_the_same_loop_keeps_its_lock_tables(portal):
    portal._open_command_semaphore()
    lock = portal._session_open_lock("work")
    portal._open_command_semaphore()
    assert portal._session_open_lock("work") is lock


async def test_another_loop_leaves_the_locks_of_an_open_in_flight(portal, open_host, guards_free):
    gate = open_host.gate("send")
    first = asyncio.ensure_future(portal.open_browser(open_host.request()))
    await asyncio.wait_for(gate.reached.wait(), 10)
    held = portal._SESSION_OPEN_LOCKS["work"]

    async def open_elsewhere():
        portal._open_command_semaphore()
        portal._session_open_lock("elsewhere")

    # A second loop, on a thread of its own, takes over the module's semaphore.
    await asyncio.to_thread(asyncio.run, open_elsewhere())
    second = asyncio.ensure_future(portal.open_browser(open_host.request()))
    await eventually(lambda: open_host.stages().count("open_command_semaphore") == 2)

    # The open of the same session on this loop still waits for the one in flight.
    assert portal._SESSION_OPEN_LOCKS["work"] is held and held.locked()
    assert open_host.stages().count("session_open_lock") == 1
    gate.opened.set()
    await asyncio.gather(first, second)
    assert open_host.stages().count("session_open_lock") == 2
    assert guards_free()


@pytest.mark.parametrize(
    ("waiting_session", "other_loops_session"),
    [("work", "work"), ("second", "third")],
    ids=["session lock", "browser lifecycle lock"],
)
async def test_a_lock_waited_for_on_one_loop_never_holds_up_another_loop(
    portal, open_host, guards_free, waiting_session, other_loops_session
):
    gate = open_host.gate("send")
    first = asyncio.ensure_future(portal.open_browser(open_host.request()))
    await asyncio.wait_for(gate.reached.wait(), 10)
    # An open of this loop waits for the session's lock, or for the browser's: that lock now
    # belongs to this loop.
    waiting = asyncio.ensure_future(portal.open_browser(open_host.request(waiting_session)))
    await eventually(lambda: waits_for_a_lock(portal))
    open_host.gates.pop("send")

    # A loop of its own opens the same browser, while the first open still holds its locks.
    other = await asyncio.to_thread(
        asyncio.run, portal.open_browser(open_host.request(other_loops_session))
    )

    assert isinstance(other, OpenResult)
    assert not waiting.done()
    gate.opened.set()
    assert all(isinstance(r, OpenResult) for r in await asyncio.gather(first, waiting))
    assert guards_free()


def waits_for_a_lock(portal) -> bool:
    locks = [*portal._SESSION_OPEN_LOCKS.values(), *portal._BROWSER_LIFECYCLE_LOCKS.values()]
    return any(lock._waiters for lock in locks)


def test_an_ended_loop_leaves_no_lock_tables_behind(portal):
    # Contended, so each loop's locks hold their loop: a weak key alone would keep them all.
    for _ in range(5):
        asyncio.run(contend(portal, "work", "b1"))

    async def loops_with_tables():
        portal._session_open_lock("work")
        running = asyncio.get_running_loop()
        return [loop is running for loop in portal._LOOP_LOCK_TABLES]

    assert asyncio.run(loops_with_tables()) == [True]
