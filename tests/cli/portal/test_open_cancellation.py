"""An open cancelled at each of its waits: the cancellation goes on, every guard is given back,
and the session registry never keeps a pending open (a pending mark becomes a failed one, and
the session is reconciled on a task of its own)."""

from __future__ import annotations

import asyncio

import pytest
from tide_loom_cli.command_daemon.session.registry import SessionRegistry

KEY = "stealth:b1"
CANCELLED = "The open was cancelled before it finished."


async def cancel_when(task: asyncio.Task, reached: asyncio.Event) -> None:
    await asyncio.wait_for(reached.wait(), 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# Steps held by the host, and whether the pending mark was made when the open is cancelled.
HOST_STEPS = [
    ("open_params", {}, False),
    ("sync_proxy", {}, False),
    ("ensure", {}, True),
    ("send", {}, True),
    ("probe", {}, True),
    # The error answer's reconciliation, after its failed mark.
    ("reconcile", {"answer": "refusal"}, False),
    # The failure mapping's reconciliation, after its failed mark.
    ("reconcile", {"answer": ConnectionResetError("gone")}, False),
    # The fresh retry's own open, at its session server.
    ("send", {"answer": ConnectionResetError("gone"), "skip": 1}, True),
]


@pytest.mark.parametrize(
    ("step", "setup", "pending"),
    HOST_STEPS,
    ids=[
        "parse",
        "proxy push",
        "launcher",
        "open send",
        "status probe",
        "error answer reconcile",
        "mapping reconcile",
        "fresh retry",
    ],
)
async def test_cancelled_at_a_host_step(
    portal, open_host, guards_free, settle, step, setup, pending
):
    answer = setup.get("answer")
    if answer == "refusal":
        answer = open_host.refusal()
    if answer is not None:
        open_host.open_answers = [answer]
    gate = open_host.gate(step, skip=setup.get("skip", 0))
    task = asyncio.ensure_future(portal.open_browser(open_host.request()))

    await cancel_when(task, gate.reached)
    await settle()

    assert open_host.pending() == []
    assert guards_free()
    row = SessionRegistry().get_open(KEY)
    if pending:
        assert (row.state, row.error) == ("failed", CANCELLED)
        assert open_host.calls()[-1] == ("reconcile", "work", KEY)
    elif step in ("open_params", "sync_proxy"):
        assert row is None and "reconcile" not in [e[0] for e in open_host.calls()]
    assert open_host.stages()[-1] != "open_browser"


async def test_a_cancelled_opens_reconciliation_waits_for_the_next_open_of_its_session(
    portal, open_host, guards_free, settle
):
    first_send = open_host.gate("send")
    first = asyncio.ensure_future(portal.open_browser(open_host.request()))
    await asyncio.wait_for(first_send.reached.wait(), 10)
    second_send = open_host.gate("send")
    reconcile = open_host.gate("reconcile")
    second = asyncio.ensure_future(portal.open_browser(open_host.request()))

    await cancel_when(first, first_send.reached)
    await asyncio.wait_for(second_send.reached.wait(), 10)

    # The next open of the session is in flight: its pending mark stands, nothing reconciles.
    assert ("reconcile", "work", KEY) not in open_host.calls()
    assert [row.state for row in open_host.pending()] == ["pending"]
    reconcile.opened.set()
    second_send.opened.set()
    await second
    await settle()

    assert SessionRegistry().get_open(KEY).state == "running"
    assert open_host.calls()[-1] == ("reconcile", "work", KEY)
    assert guards_free()


@pytest.mark.parametrize("guard", ["semaphore", "session lock", "lifecycle lock"])
async def test_cancelled_while_waiting_for_a_guard(portal, open_host, guards_free, guard):
    semaphore = portal._open_command_semaphore()
    held = {
        "semaphore": semaphore,
        "session lock": portal._session_open_lock("work"),
        "lifecycle lock": portal._browser_lifecycle_lock(KEY),
    }[guard]
    await held.acquire()
    if guard == "semaphore":
        await held.acquire()
    try:
        task = asyncio.ensure_future(portal.open_browser(open_host.request()))
        for _ in range(20):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    finally:
        held.release()
        if guard == "semaphore":
            held.release()

    assert guards_free()
    assert SessionRegistry().get_open(KEY) is None
    assert (
        open_host.stages()[-1]
        == {
            "semaphore": "trigger_package_prefetch",
            "session lock": "open_command_semaphore",
            "lifecycle lock": "browser_key",
        }[guard]
    )


def _failing_mark(**keywords):
    raise OSError("registry locked")


async def _failing_reconciliation(**keywords):
    raise OSError("state dir gone")


@pytest.mark.parametrize(
    ("step", "failing", "warning"),
    [
        ("_record_open_failed", _failing_mark,
         "Could not mark the unfinished browser open of session work failed"),
        ("reconcile_failed_open", _failing_reconciliation,
         "Could not reconcile session work after an unfinished browser open"),
    ],
)  # fmt: skip
async def test_a_failing_clean_up_step_is_logged_and_the_other_still_runs(
    portal, open_host, monkeypatch, caplog, guards_free, settle, step, failing, warning
):
    monkeypatch.setattr(portal, step, failing)
    gate = open_host.gate("send")
    task = asyncio.ensure_future(portal.open_browser(open_host.request()))

    await cancel_when(task, gate.reached)
    await settle()

    [record] = [r for r in caplog.records if r.name == portal.__name__ and r.levelname == "WARNING"]
    assert record.getMessage() == warning
    assert isinstance(record.exc_info[1], OSError)
    # Either step alone ends the pending mark.
    assert open_host.pending() == [] and guards_free()


async def test_a_closed_open_gives_back_its_guards_and_marks_its_failure(
    portal, open_host, guards_free, settle
):
    gate = open_host.gate("send")
    opening = portal.open_browser(open_host.request())

    async def drive():
        return await opening

    task = asyncio.ensure_future(drive())
    await asyncio.wait_for(gate.reached.wait(), 10)
    opening.close()
    task.cancel()  # its driver finds the open closed, as with any closed coroutine
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        await task
    await settle()

    assert guards_free()
    row = SessionRegistry().get_open(KEY)
    assert (row.state, row.error) == ("failed", CANCELLED)
    assert open_host.calls()[-1] == ("reconcile", "work", KEY)


async def test_a_failing_release_record_still_ends_the_pending_mark(
    portal, open_host, monkeypatch, guards_free, settle
):
    def log_perf(logger, message, fields):
        if fields["stage"] == "release_browser_lifecycle_lock":
            raise RuntimeError("log sink gone")

    monkeypatch.setattr(portal, "log_perf", log_perf)
    gate = open_host.gate("send")
    task = asyncio.ensure_future(portal.open_browser(open_host.request()))
    await asyncio.wait_for(gate.reached.wait(), 10)
    task.cancel()

    # As from a `finally` block: the record's error replaces the cancellation.
    with pytest.raises(RuntimeError, match="log sink gone") as raised:
        await task
    await settle()

    assert isinstance(raised.value.__context__, asyncio.CancelledError)
    assert SessionRegistry().get_open(KEY).state == "failed"
    assert guards_free()
