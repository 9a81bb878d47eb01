"""The start entry: runtime naming, state check, the lock, the locked start and its failure tail."""

import asyncio
import logging

import pytest
from support.recorders import PerfRecorder, messages
from tide_loom_kernel.domain.enums import BrowserStatus
from tide_loom_kernel.domain.models import RuntimeRecord
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

LOGGER = "tide_loom_kernel.application.ignite"
ALIVE, DEAD = 4242, 4343


class Recorder(PerfRecorder):
    """What the service did, in order, through the names the tests rebind (`log_perf` too)."""

    def __init__(self):
        super().__init__(
            logger=LOGGER, component="ignite", leading=("browser_id", "runtime_browser_id")
        )
        self.events = []
        self.closed_sessions = []
        self.locked_calls = []

    def record(self, step, fields):
        super().record(step, fields)
        self.events.append(("perf", step, fields))


@pytest.fixture
def recorder(ignite, monkeypatch):
    rec = Recorder()

    async def close_session(self, session_id):
        rec.closed_sessions.append(session_id)

    def invalidate(self, *, reason, result=None):
        rec.events.append(("invalidate", reason, result))

    monkeypatch.setattr(ignite, "log_perf", rec)
    monkeypatch.setattr(ignite, "_pid_exists", lambda pid: pid == ALIVE)
    monkeypatch.setattr(ignite, "_kill_stale_orphans", lambda r: rec.events.append(("kill", r)))
    monkeypatch.setattr(ignite.IgniteService, "_close_session_best_effort", close_session)
    monkeypatch.setattr(ignite.IgniteService, "_invalidate_machine_code_cache", invalidate)
    return rec


@pytest.fixture
def service(ignite, tmp_path, recorder):
    paths = RuntimePaths(tmp_path / "root")
    return ignite.IgniteService(
        paths,
        object(),
        RuntimeRecordStore(paths),
        BrowserLockManager(),
        object(),
        IpcConnectionPool(),
        object(),
        {},
        {},
    )


@pytest.fixture
def locked_start(ignite, monkeypatch, recorder):
    """Installs `behaviour(service, remote, local, start_time, **kwargs)` as the locked start."""

    def install(behaviour):
        async def _execute_locked(self, browser_id, runtime_browser_id, start_time, **kwargs):
            recorder.locked_calls.append((browser_id, runtime_browser_id, kwargs))
            return await behaviour(self, browser_id, runtime_browser_id, start_time, **kwargs)

        monkeypatch.setattr(ignite.IgniteService, "_execute_locked", _execute_locked, raising=False)

    return install


def succeed(ignite):
    async def behaviour(service, remote, local, start_time, **kwargs):
        return ignite.OperationResult(success=True)

    return behaviour


def record(state, pid, gateway_pid=None):
    return RuntimeRecord(browser_id="r1", state=state, browser_pid=pid, gateway_pid=gateway_pid)


@pytest.mark.parametrize(
    ("option", "expected"),
    [
        ({}, "b1"),
        ({"runtime_browser_id": None}, "b1"),
        ({"runtime_browser_id": ""}, "b1"),
        ({"runtime_browser_id": 0}, "b1"),
        ({"runtime_browser_id": 7}, "7"),
        ({"runtime_browser_id": "r-2"}, "r-2"),
    ],
)
async def test_runtime_id_and_options(ignite, service, locked_start, recorder, option, expected):
    locked_start(succeed(ignite))
    result = await service.execute("b1", headless=True, proxy_type=2, **option)
    assert result.success is True
    assert recorder.locked_calls == [("b1", expected, {"headless": True, "proxy_type": 2})]


async def test_traces_and_timing_records_in_order(
    ignite, service, locked_start, recorder, log_records
):
    records = log_records(LOGGER, logging.INFO)
    observed = {}

    async def behaviour(svc, remote, local, start_time, **kwargs):
        observed["entry"] = dict(svc._runtimes[local])
        observed["pending"] = svc._pending_close_session_id
        return ignite.OperationResult(success=True)

    locked_start(behaviour)
    service._pending_close_session_id = 99
    expected = ignite.OperationResult(success=True)
    locked_start(lambda *a, **k: _returning(observed, expected, *a, **k))
    result = await service.execute("b1", runtime_browser_id="r1", proxy_type=1, headless=False)

    assert result is expected
    assert observed == {"entry": {"state": BrowserStatus.STARTING}, "pending": None}
    assert messages(records()) == [
        "ignite phase=execute_start browser_id=b1 runtime_browser_id=r1 "
        "kwargs_keys=['headless', 'proxy_type']",
        "ignite phase=lock_context_create browser_id=b1 runtime_browser_id=r1",
        "ignite phase=lock_wait_start browser_id=b1 runtime_browser_id=r1",
        "ignite phase=lock_acquired browser_id=b1 runtime_browser_id=r1",
    ]
    assert recorder.steps() == ["lock_wait", "execute_locked", "execute_total"]
    assert recorder.events[1][2]["success"] is True
    assert not recorder.closed_sessions


async def _returning(observed, result, svc, remote, local, start_time, **kwargs):
    observed["entry"] = dict(svc._runtimes[local])
    observed["pending"] = svc._pending_close_session_id
    return result


@pytest.mark.parametrize(
    ("entry", "stored", "code"),
    [
        (
            {"state": BrowserStatus.RUNNING, "record": record("running", ALIVE)},
            None,
            "ALREADY_RUNNING",
        ),
        ({"state": BrowserStatus.RUNNING}, None, "ALREADY_RUNNING"),
        (
            {"state": BrowserStatus.RUNNING, "record": record("running", None)},
            None,
            "ALREADY_RUNNING",
        ),
        (
            {"state": BrowserStatus.STARTING, "record": record("running", DEAD)},
            None,
            "ALREADY_STARTING",
        ),
        (None, record(BrowserStatus.RUNNING, ALIVE), "ALREADY_RUNNING"),
        # Its kernel runs, and nothing tells it from the one that start launched.
        (None, record(BrowserStatus.STARTING, ALIVE, gateway_pid=DEAD), "ALREADY_STARTING"),
    ],
    ids=[
        "running-alive",
        "running-no-record",
        "running-unknown-pid",
        "starting",
        "stored-running",
        "stored-starting-kernel-unproven",
    ],
)
async def test_active_runtime_is_refused(
    ignite, service, locked_start, recorder, entry, stored, code
):
    locked_start(succeed(ignite))
    if entry is not None:
        service._runtimes["r1"] = entry
    if stored is not None:
        service._runtime_store.write(stored)

    result = await service.execute("b1", runtime_browser_id="r1")

    assert (result.success, result.error.name) == (False, code)
    assert result.error.phase == ignite.Phase.VALIDATE_INPUT.value
    # A start under way is over soon: worth trying again then.
    starting = code == "ALREADY_STARTING"
    assert (result.error.retryable, result.error.next_action) == (
        (True, "retry") if starting else (False, None)
    )
    assert recorder.locked_calls == [] and recorder.events == []
    assert service._runtimes.get("r1") == entry


async def test_stale_runtime_is_cleaned_away_and_the_start_goes_on(
    ignite, service, locked_start, recorder, caplog
):
    caplog.set_level(logging.INFO, logger=LOGGER)
    stale = record(BrowserStatus.RUNNING, DEAD)
    service._runtime_store.write(stale)
    dropped = []
    service._ipc_pool.remove_all = dropped.append
    locked_start(succeed(ignite))

    result = await service.execute("b1", runtime_browser_id="r1")

    assert result.success is True
    assert recorder.events[0] == ("kill", stale)
    assert dropped == ["r1"]
    assert service._runtime_store.read("r1") is None
    [cleanup] = [r for r in caplog.records if r.getMessage().startswith("Cleaning up")]
    assert (cleanup.browser_id, cleanup.runtime_browser_id, cleanup.stale_pid) == ("b1", "r1", DEAD)


@pytest.mark.parametrize(
    ("browser_pid", "gateway_pid"),
    [(None, DEAD), (DEAD, DEAD), (None, ALIVE), (DEAD, ALIVE)],
    ids=["gateway-only", "browser-gone", "gateway-running", "gateway-left"],
)
async def test_a_stored_start_that_no_start_runs_is_cleaned_away(
    ignite, service, locked_start, recorder, caplog, browser_pid, gateway_pid
):
    """A STARTING record on disk is a start of another host process; once its kernel is gone
    (or it names none and its gateway is not proven its own), that start is over (its host
    died), and the record goes with what it names that is proven its own."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    stored = record(BrowserStatus.STARTING, browser_pid, gateway_pid=gateway_pid)
    service._runtime_store.write(stored)
    locked_start(succeed(ignite))

    result = await service.execute("b1", runtime_browser_id="r1")

    assert result.success is True
    assert service._runtime_store.read("r1") is None
    assert [event for event in recorder.events if event[0] == "kill"] == [("kill", stored)]
    [cleanup] = [r for r in caplog.records if r.getMessage().startswith("Cleaning up")]
    assert cleanup.getMessage() == "Cleaning up the record of a start that never finished"
    assert (cleanup.browser_id, cleanup.runtime_browser_id) == ("b1", "r1")


async def test_an_entry_without_state_wins_over_the_stored_record(ignite, service, locked_start):
    service._runtimes["r1"] = {"record": record("running", ALIVE)}
    service._runtime_store.write(record(BrowserStatus.RUNNING, ALIVE))
    locked_start(succeed(ignite))
    assert (await service.execute("b1", runtime_browser_id="r1")).success is True


@pytest.mark.parametrize(
    ("browser_id", "option", "bad"),
    [
        ("", {}, ""),
        (".", {}, "."),
        ("..", {}, ".."),
        ("a/b", {}, "a/b"),
        ("a\\b", {}, "a\\b"),
        ("a\0b", {}, "a\0b"),
        ("a\nphase=forged", {}, "a\nphase=forged"),
        ("a\x7fb", {}, "a\x7fb"),
        ("a\x85b", {}, "a\x85b"),
        ("\ud800", {}, "\ud800"),
        ("x" * 201, {}, "x" * 201),
        ("\u00e9" * 101, {}, "\u00e9" * 101),
        (5, {}, 5),
        (b"b1", {"runtime_browser_id": "r1"}, b"b1"),
        (None, {}, None),
        ("b1", {"runtime_browser_id": ".."}, ".."),
        ("b1", {"runtime_browser_id": "x/../y"}, "x/../y"),
        ("b1", {"runtime_browser_id": "r\\1"}, "r\\1"),
        ("b1", {"runtime_browser_id": "r" * 201}, "r" * 201),
    ],
)
async def test_ids_that_are_not_one_plain_name_are_refused(
    ignite, service, locked_start, recorder, log_records, browser_id, option, bad
):
    records = log_records(LOGGER)
    locked_start(succeed(ignite))
    result = await service.execute(browser_id, **option)
    assert result.error.name == "BROWSER_LAUNCH_FAILED"
    assert result.error.phase == ignite.Phase.VALIDATE_INPUT.value
    assert result.error.message == "Invalid browser id: " + repr(bad)
    assert result.error.retryable is False
    assert recorder.locked_calls == [] and recorder.events == []
    # Refused before the first trace line: an id can never start a line of its own.
    assert [r.getMessage() for r in records()] == [
        f"ignite failure code=BROWSER_LAUNCH_FAILED phase=validate_input "
        f"message=Invalid browser id: {bad!r}"
    ]


@pytest.mark.parametrize("option", [{}, {"runtime_browser_id": "r/" * 50_000}])
async def test_a_long_refused_id_is_shown_cut(ignite, service, locked_start, log_records, option):
    records = log_records(LOGGER)
    bad = option.get("runtime_browser_id", "b/" * 50_000)
    locked_start(succeed(ignite))

    result = await service.execute("b/" * 50_000 if not option else "b1", **option)

    message = result.error.message
    assert message.startswith("Invalid browser id: " + repr(bad)[:2000])
    assert message.endswith(" characters]") and len(message) < 2100
    assert all(len(r.getMessage()) < 2200 for r in records())


@pytest.mark.parametrize(
    "browser_id", ["x" * 200, "\u00fc" * 100, "...", "b 1", "\u6d4f\u89c8\u5668-7", "a.b"]
)
async def test_plain_names_up_to_200_bytes_are_ids(ignite, service, locked_start, browser_id):
    locked_start(succeed(ignite))
    assert (await service.execute(browser_id)).success is True


class _TimingOutLock:
    def __init__(self, at_call):
        self.at_call = at_call

    def acquire(self, browser_id, *, timeout):
        assert timeout == 10.0
        if self.at_call:
            raise TimeoutError
        return self

    async def __aenter__(self):
        raise TimeoutError

    async def __aexit__(self, *exc):
        return False


@pytest.mark.parametrize("at_call", [True, False], ids=["at-call", "at-entry"])
async def test_lock_timeout(ignite, service, locked_start, recorder, at_call):
    locked_start(succeed(ignite))
    service._lock_manager = _TimingOutLock(at_call)
    result = await service.execute("b1", runtime_browser_id="r1")
    assert result.error.name == "LOCK_ACQUIRE_TIMEOUT"
    assert result.error.message == "Failed to acquire lock for r1"
    assert service._runtimes == {} and recorder.events == [] and recorder.locked_calls == []


async def test_failed_start_runs_the_failure_tail(ignite, service, locked_start, recorder):
    failure = ignite._fail(ignite.ErrorCode.DOWNLOAD_FAILED, ignite.Phase.DOWNLOAD_BINARY, "x")

    async def behaviour(svc, remote, local, start_time, **kwargs):
        svc._pending_close_session_id = 31
        svc._runtimes.pop(local, None)
        return failure

    locked_start(behaviour)
    result = await service.execute("b1")

    assert result is failure
    assert recorder.closed_sessions == [31]
    assert service._pending_close_session_id is None
    assert ("invalidate", "browser_start_failure", failure) in recorder.events
    assert recorder.steps() == ["lock_wait", "execute_locked", "execute_failed"]
    assert not service._lock_manager.is_locked("b1")


@pytest.mark.parametrize(
    ("text", "message"),
    [("", ""), ("v" * 2001, "v" * 2000 + "\u2026 [cut 1 characters]")],
    ids=["empty", "long"],
)
async def test_an_exception_becomes_a_retryable_launch_failure(
    ignite, service, locked_start, recorder, caplog, text, message
):
    async def behaviour(svc, remote, local, start_time, **kwargs):
        raise ValueError(text)

    locked_start(behaviour)
    result = await service.execute("b1")

    assert result.error.name == "BROWSER_LAUNCH_FAILED"
    assert result.error.phase == ignite.Phase.LAUNCH_BROWSER.value
    assert (result.error.message, result.error.retryable, result.error.next_action) == (
        message,
        True,
        "retry",
    )
    assert service._runtimes == {}
    [logged] = [r for r in caplog.records if r.getMessage() == "ignite failed"]
    assert logged.levelno == logging.ERROR and isinstance(logged.exc_info[1], ValueError)
    assert recorder.steps() == ["lock_wait", "execute_failed"]
    assert not service._lock_manager.is_locked("b1")


async def test_an_error_of_the_locked_start_s_timing_record_is_a_launch_failure(
    ignite, service, locked_start, recorder, monkeypatch
):
    def log_perf(logger, component, step, start, **fields):
        recorder(logger, component, step, start, **fields)
        if step == "execute_locked":
            raise ValueError("timing log broke")

    monkeypatch.setattr(ignite, "log_perf", log_perf)
    locked_start(succeed(ignite))

    result = await service.execute("b1")

    error = result.error
    assert (error.name, error.phase, error.message) == (
        "BROWSER_LAUNCH_FAILED",
        "launch_browser",
        "timing log broke",
    )
    assert (error.retryable, error.next_action) == (True, "retry")
    assert "b1" not in service._runtimes
    assert recorder.steps() == ["lock_wait", "execute_locked", "execute_failed"]


async def test_cancelled_start_leaves_nothing_starting(ignite, service, locked_start, recorder):
    entered = asyncio.Event()

    async def behaviour(svc, remote, local, start_time, **kwargs):
        svc._pending_close_session_id = 57
        svc._pending_close_sessions[local] = 57
        entered.set()
        await asyncio.Event().wait()

    locked_start(behaviour)
    task = asyncio.ensure_future(service.execute("b1"))
    await entered.wait()
    assert service._runtimes["b1"] == {"state": BrowserStatus.STARTING}

    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task

    assert service._runtimes == {}
    assert not service._lock_manager.is_locked("b1")
    for _ in range(3):
        await asyncio.sleep(0)
    assert recorder.closed_sessions == [57]
    assert not ignite._background_tasks


async def test_a_start_cancelled_while_its_failure_closes_the_session_still_closes_it(
    ignite, service, locked_start, recorder, monkeypatch
):
    closing, may_close, closed = asyncio.Event(), asyncio.Event(), []

    async def close_session(self, session_id):
        closing.set()
        await may_close.wait()
        closed.append(session_id)

    async def behaviour(svc, remote, local, start_time, **kwargs):
        svc._pending_close_sessions[local] = svc._pending_close_session_id = 31
        svc._runtimes.pop(local, None)
        return ignite._fail(ignite.ErrorCode.DOWNLOAD_FAILED, ignite.Phase.DOWNLOAD_BINARY, "x")

    monkeypatch.setattr(ignite.IgniteService, "_close_session_best_effort", close_session)
    locked_start(behaviour)
    task = asyncio.ensure_future(service.execute("b1"))
    await closing.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not service._lock_manager.is_locked("b1")

    may_close.set()
    await asyncio.wait(list(ignite._background_tasks), timeout=60)
    assert closed == [31]
    assert not ignite._background_tasks


async def test_starts_that_waited_for_the_lock_are_checked_again(
    ignite, service, locked_start, recorder
):
    async def behaviour(svc, remote, local, start_time, **kwargs):
        await asyncio.sleep(0)
        svc._runtimes[local] = {"state": BrowserStatus.RUNNING, "record": record("running", ALIVE)}
        return ignite.OperationResult(success=True)

    locked_start(behaviour)
    async with service._lock_manager.acquire("b1"):
        first = asyncio.ensure_future(service.execute("b1"))
        second = asyncio.ensure_future(service.execute("b1"))
        for _ in range(5):
            await asyncio.sleep(0)
    results = await asyncio.gather(first, second)

    assert [r.success for r in results] == [True, False]
    assert results[1].error.name == "ALREADY_RUNNING"
    assert len(recorder.locked_calls) == 1
    assert recorder.steps() == ["lock_wait", "execute_locked", "execute_total", "lock_wait"]
    assert not recorder.closed_sessions


async def test_a_failed_start_closes_only_its_own_session(ignite, service, locked_start, recorder):
    b_started = asyncio.Event()
    a_may_fail = asyncio.Event()
    b_may_finish = asyncio.Event()

    async def behaviour(svc, remote, local, start_time, **kwargs):
        session = {"a": 11, "b": 22}[local]
        svc._pending_close_session_id = session
        svc._pending_close_sessions[local] = session
        if local == "a":
            await a_may_fail.wait()
            svc._runtimes.pop(local, None)
            return ignite._fail(
                ignite.ErrorCode.GATEWAY_LAUNCH_FAILED,
                ignite.Phase.LAUNCH_GATEWAY,
                "gateway exited",
            )
        b_started.set()
        await b_may_finish.wait()
        return ignite.OperationResult(success=True)

    locked_start(behaviour)
    a = asyncio.ensure_future(service.execute("a"))
    await asyncio.sleep(0)
    b = asyncio.ensure_future(service.execute("b"))
    await b_started.wait()
    a_may_fail.set()
    assert (await a).success is False
    assert recorder.closed_sessions == [11]
    b_may_finish.set()
    assert (await b).success is True
    assert recorder.closed_sessions == [11]


async def test_cancellation_goes_on_when_the_session_close_cannot_start(
    ignite, service, locked_start, monkeypatch, caplog
):
    entered = asyncio.Event()

    async def behaviour(svc, remote, local, start_time, **kwargs):
        svc._pending_close_sessions[local] = 57
        entered.set()
        await asyncio.Event().wait()

    def broken_close(self, session_id):
        raise RuntimeError("close not callable")

    monkeypatch.setattr(ignite.IgniteService, "_close_session_best_effort", broken_close)
    locked_start(behaviour)
    task = asyncio.ensure_future(service.execute("b1"))
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert service._runtimes == {}
    assert "Could not schedule the proxy session close" in caplog.text


async def test_a_timeout_while_tracing_the_lock_wait_is_a_lock_timeout(
    ignite, service, locked_start, monkeypatch
):
    print_debug = ignite._print_debug

    def tracing(message, **kwargs):
        if "phase=lock_wait_start" in message:
            raise TimeoutError
        return print_debug(message, **kwargs)

    monkeypatch.setattr(ignite, "_print_debug", tracing)
    locked_start(succeed(ignite))
    result = await service.execute("b1")
    assert result.error.name == "LOCK_ACQUIRE_TIMEOUT"
