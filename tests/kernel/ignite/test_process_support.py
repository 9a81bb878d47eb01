"""Best-effort support of the start: stale processes, proxy sessions, the CDP check and the
background gateway line selection."""

import asyncio
import logging
import os
import signal
from types import SimpleNamespace

import pytest
from support.builders import gateway_payload
from support.polling import eventually
from support.processes import serving_process, sleeping_process, started_processes
from support.recorders import perf_steps
from tide_loom_kernel.domain.models import GatewayProxyInfo, RuntimeRecord
from tide_loom_kernel.infrastructure.api.kernel_api import CLOSE_PROXY_SESSION_PATH
from tide_loom_kernel.infrastructure.browser.cdp_healthcheck import (
    CdpHealthResult,
    verify_cdp_health,
)
from tide_loom_kernel.infrastructure.gateway.line_selector import SELECT_PATH
from tide_loom_kernel.infrastructure.runtime import process_util
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time
from tide_loom_kernel.standin.httpd import HANG

LOGGER = "tide_loom_kernel.application.ignite"

pytestmark = pytest.mark.usefixtures("no_env_settings")


@pytest.fixture
def service(ignite, runtime_paths, http_server):
    from tide_loom_kernel.infrastructure.api.kernel_api import KernelApiClient
    from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
    from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
    from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
    from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
    from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

    return ignite.IgniteService(
        runtime_paths,
        DirManager(runtime_paths),
        RuntimeRecordStore(runtime_paths),
        BrowserLockManager(),
        BinaryResolver(runtime_paths),
        IpcConnectionPool(),
        KernelApiClient({"server_url": http_server.base_url}),
        {},
        {},
    )


# -- stale orphan processes ------------------------------------------------------------------


@pytest.fixture
def sleepers():
    """`sleepers(*arguments)`: starts a real process that sleeps, with `arguments` on its command
    line; each is killed and reaped at the end."""
    with started_processes() as started:
        yield lambda *arguments: sleeping_process(started, *arguments)


# The IPC endpoint the start of runtime "b-1" gave its helpers: unique to that start.
ENDPOINT = "/run/tl-gw-b-1-0123456789abcdef.sock"


@pytest.fixture
def helpers(sleepers):
    """`helpers()`: a process as the start launches a helper of runtime "b-1", its command line
    carrying the start's IPC endpoint as an option's value."""
    return lambda: sleepers("--log-dir", "/tmp/logs", f"--pipe={ENDPOINT}")


@pytest.fixture
def dead_pid(sleepers):
    process = sleepers()
    process.kill()
    process.wait(timeout=60)
    return process.pid


def _held_pid(pidfd):
    """The pid a pid descriptor of ours holds."""
    with open(f"/proc/self/fdinfo/{pidfd}") as info:
        return next(int(line.split()[1]) for line in info if line.startswith("Pid:"))


@pytest.fixture
def kills(monkeypatch):
    """Record every SIGTERM sent, by number or through a pid descriptor; pids in ``refuse`` fail
    with the given error, others get it.

    Refused pids never reach the real os.kill: 0 or -1 would signal our own process group or
    every process we may signal.
    """
    real_kill, real_pidfd_send_signal = os.kill, signal.pidfd_send_signal
    calls = []
    refuse = {}

    def sent(pid, sig):
        calls.append(pid)
        if pid in refuse:
            raise refuse[pid]
        if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0 or pid == os.getpid():
            raise AssertionError(f"refused pid {pid!r} reached os.kill")

    def kill(pid, sig):
        if sig == signal.SIGTERM:  # else the fixtures' own clean-up
            sent(pid, sig)
        real_kill(pid, sig)

    def pidfd_send_signal(pidfd, sig, *args):
        if sig == signal.SIGTERM:
            sent(_held_pid(pidfd), sig)
        real_pidfd_send_signal(pidfd, sig, *args)

    monkeypatch.setattr(os, "kill", kill)
    monkeypatch.setattr(signal, "pidfd_send_signal", pidfd_send_signal)
    return SimpleNamespace(calls=calls, refuse=refuse)


def _killed_records(records):
    return [
        (r.levelno, r.getMessage(), r.pid)
        for r in records()
        if r.getMessage() == "Killed stale orphan process"
    ]


def test_kill_stale_orphans_of_nothing(ignite, records, kills):
    ignite._kill_stale_orphans(None)
    ignite._kill_stale_orphans(RuntimeRecord(browser_id="b-1"))
    assert kills.calls == [] and records() == []


@pytest.mark.parametrize("gateway_failure", ["gone", PermissionError(1, "denied"), SystemError()])
def test_kill_stale_orphans_skips_a_failing_pid_silently(
    ignite, records, kills, helpers, dead_pid, gateway_failure
):
    relay = helpers()
    gateway_pid = dead_pid
    if gateway_failure != "gone":
        gateway_pid = helpers().pid
        kills.refuse[gateway_pid] = gateway_failure

    ignite._kill_stale_orphans(
        RuntimeRecord(
            browser_id="b-1",
            gateway_ipc_endpoint=ENDPOINT,
            gateway_pid=gateway_pid,
            gateway_started=process_start_time(gateway_pid),
            relay_pid=relay.pid,
        )
    )

    assert relay.wait(timeout=60) == -signal.SIGTERM
    expected = [relay.pid] if gateway_failure == "gone" else [gateway_pid, relay.pid]
    assert kills.calls == expected
    assert _killed_records(records) == [(logging.INFO, "Killed stale orphan process", relay.pid)]


def test_kill_stale_orphans_terminates_gateway_then_relay(ignite, records, kills, helpers):
    gateway, relay = helpers(), helpers()
    ignite._kill_stale_orphans(
        RuntimeRecord(
            browser_id="b-1",
            gateway_ipc_endpoint=ENDPOINT,
            gateway_pid=gateway.pid,
            gateway_started=process_start_time(gateway.pid),
            relay_pid=relay.pid,
        )
    )
    assert gateway.wait(timeout=60) == relay.wait(timeout=60) == -signal.SIGTERM
    assert kills.calls == [gateway.pid, relay.pid]
    assert [pid for *_, pid in _killed_records(records)] == [gateway.pid, relay.pid]


@pytest.mark.parametrize(
    "refused",
    [0, -1, "own", True, "1234", 12.0],
    ids=["zero", "negative", "own-pid", "bool", "text", "float"],
)
def test_kill_stale_orphans_never_signals_a_pid_that_is_not_one_process(
    ignite, records, kills, helpers, refused
):
    refused = os.getpid() if refused == "own" else refused
    relay = helpers()
    record = SimpleNamespace(
        browser_id="b-1", gateway_ipc_endpoint=ENDPOINT, gateway_pid=refused, relay_pid=relay.pid
    )

    ignite._kill_stale_orphans(record)

    assert kills.calls == [relay.pid]
    assert relay.wait(timeout=60) == -signal.SIGTERM
    assert [pid for *_, pid in _killed_records(records)] == [relay.pid]


@pytest.mark.parametrize(
    ("arguments", "started", "signalled"),
    [
        ((), None, False),
        (("--log-name", "b-10"), None, False),
        (("--log-name", "x", "b-1.log"), None, False),
        # Every run of the server's browser names its gateway's log so: it proves nothing.
        (("--log-name", "b-1"), None, False),
        (("browser", "open", "b-1"), None, False),
        (("--", "b-1"), None, False),
        (("--payload=/run/gw-b-1.sock",), None, False),
        (("--pipe=/run/gw.sock",), None, True),
        (("--log-name", "b-1"), "another", False),
        ((), "its own", True),
        (("--pipe=/run/gw.sock",), "none kept", True),
        (("browser", "open", "b-1"), "none kept", False),
    ],
    ids=[
        "bystander",
        "longer-name",
        "name-inside-a-word",
        "log-name",
        "plain-word",
        "after-the-options",
        "endpoint-inside-a-value",
        "endpoint-as-value",
        "start-time-differs",
        "start-time-matches",
        "no-start-time-recorded",
        "no-start-time-recorded-plain-word",
    ],
)
def test_kill_stale_orphans_signals_only_the_helper_the_start_launched(
    ignite, records, kills, sleepers, monkeypatch, arguments, started, signalled
):
    """After a reboot any recorded pid may be a user's own process: a pid is signalled only
    while its start time is the one recorded at launch. A host that cannot read start times
    goes by the command line, which must carry what the start gave the helper alone (its IPC
    endpoint) as an option's value, and so does a record written without start times (an
    earlier build's); where a start time is recorded, a command line proves nothing (a user's
    command may name the browser too)."""
    holder = sleepers(*arguments)
    if started is None:
        monkeypatch.delattr(process_util, "process_start_time")
    elif started == "its own":
        started = process_start_time(holder.pid)
    elif started == "none kept":
        started = None
    record = RuntimeRecord(
        browser_id="b-1",
        gateway_pid=holder.pid,
        gateway_ipc_endpoint="/run/gw.sock",
        gateway_started=started,
    )

    ignite._kill_stale_orphans(record)

    assert kills.calls == ([holder.pid] if signalled else [])
    if signalled:
        assert holder.wait(timeout=60) == -signal.SIGTERM
    else:
        assert holder.poll() is None and _killed_records(records) == []


@pytest.mark.parametrize("serves", [True, False], ids=["its-helper", "same-command-line"])
def test_kill_stale_orphans_ends_the_helper_serving_the_start_s_endpoint(
    ignite, records, kills, socket_dir, monkeypatch, serves
):
    """On a host that reads no start times, a helper whose command line carries nothing the
    start gave it alone is proven by the socket it serves at the start's IPC endpoint. A
    bystander with its very command line serves none, and is left alone; the log names it."""
    monkeypatch.delattr(process_util, "process_start_time")
    endpoint = str(socket_dir / "gw-b-1.sock")
    with started_processes() as started:
        if not serves:  # the start's helper serves it, and has gone from the record
            serving_process(started, endpoint, "--log-name", "b-1")
        holder = serving_process(started, endpoint, "--log-name", "b-1", serves=serves)
        record = RuntimeRecord(
            browser_id="b-1", gateway_pid=holder.pid, gateway_ipc_endpoint=endpoint
        )

        ignite._kill_stale_orphans(record)

        if serves:
            assert holder.wait(timeout=10) == -signal.SIGTERM
            assert kills.calls == [holder.pid]
        else:
            assert kills.calls == [] and holder.poll() is None
            [left] = [r for r in records() if r.levelno == logging.WARNING]
            assert (left.pid, left.endpoint) == (holder.pid, endpoint)


def test_kill_stale_orphans_reads_both_pids_before_signalling(ignite, kills, sleepers):
    relay = sleepers()
    with pytest.raises(AttributeError):
        ignite._kill_stale_orphans(SimpleNamespace(gateway_pid=relay.pid))
    assert kills.calls == []


def test_pid_exists_asks_the_host(ignite, sleepers, dead_pid):
    assert ignite._pid_exists(sleepers().pid) is True
    assert ignite._pid_exists(dead_pid) is False


# -- proxy session close ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("status", "session_id", "level", "message"),
    [
        (200, 0, logging.INFO, "ignite: closed orphan proxy session 0"),
        (200, 41, logging.INFO, "ignite: closed orphan proxy session 41"),
        (500, 41, logging.DEBUG, "close_proxy_session failed for session_id=41"),
    ],
)
async def test_close_session_best_effort(
    service, http_server, records, status, session_id, level, message
):
    http_server.route("POST", CLOSE_PROXY_SESSION_PATH, status=status, body={"success": True})

    assert await service._close_session_best_effort(session_id) is None

    [request] = http_server.requests_to(CLOSE_PROXY_SESSION_PATH)
    assert request.json() == {"session_id": session_id}
    [record] = [r for r in records() if r.getMessage() == message]
    assert record.levelno == level
    assert (record.exc_info is not None) == (level == logging.DEBUG)


async def test_close_session_of_none_does_nothing(service, http_server, records):
    await service._close_session_best_effort(None)
    assert http_server.requests == [] and records() == []


# -- CDP check -------------------------------------------------------------------------------


@pytest.fixture
def cdp_checks(ignite, monkeypatch):
    """The real check, with the time-out it is given recorded and cut short for the test."""
    calls = []

    async def check(port, timeout, *, kernel_pid=None):
        calls.append((port, timeout, kernel_pid))
        return await verify_cdp_health(port, timeout=min(timeout, 0.5), kernel_pid=kernel_pid)

    monkeypatch.setattr(ignite, "verify_cdp_health", check)
    return calls


@pytest.mark.parametrize("target", ["served", "refused", "zero"])
async def test_verify_cdp_returns_the_checks_answer(
    service, http_server, refused_port, cdp_checks, records, target
):
    http_server.route(
        "GET", "/json/version", body={"Browser": "K/1", "webSocketDebuggerUrl": "ws://x/devtools"}
    )
    port = {"served": http_server.port, "refused": refused_port, "zero": 0}[target]

    result = await service._verify_cdp_if_needed("rb-1", port)

    assert cdp_checks == [(port, 30.0, None)]
    assert isinstance(result, CdpHealthResult)
    assert result.healthy is (target == "served")
    if target == "served":
        assert result.websocket_url == "ws://x/devtools"
    else:
        assert result.error
    assert records() == []


async def test_verify_cdp_told_the_kernel_refuses_another_process_endpoint(
    service, http_server, cdp_checks, records
):
    http_server.route(
        "GET", "/json/version", body={"Browser": "K/1", "webSocketDebuggerUrl": "ws://x/devtools"}
    )
    kernel = await asyncio.create_subprocess_exec("sleep", "30")
    try:
        result = await service._verify_cdp_if_needed(
            "rb-1", http_server.port, kernel_pid=kernel.pid
        )
    finally:
        kernel.kill()
        await kernel.wait()

    assert cdp_checks == [(http_server.port, 30.0, kernel.pid)]
    assert result.healthy is False
    assert f"not to this browser's kernel (pid {kernel.pid})" in result.error
    assert http_server.requests_to("/json/version") == []
    assert records() == []


async def test_verify_cdp_without_a_port_checks_nothing(service, cdp_checks, records):
    assert await service._verify_cdp_if_needed("rb-1", None) is None
    assert cdp_checks == [] and records() == []


async def test_verify_cdp_turns_a_failing_check_into_an_unhealthy_result(
    service, cdp_checks, records
):
    result = await service._verify_cdp_if_needed("rb-1", "not-a-port")

    assert (result.healthy, result.error) == (False, "CDP health check exception")
    [record] = records()
    assert (record.levelno, record.getMessage()) == (
        logging.WARNING,
        "CDP health check raised an exception",
    )
    assert record.browser_id == "rb-1"
    assert isinstance(record.exc_info[1], ValueError)


# -- background gateway line selection -------------------------------------------------------


def _new_tasks(ignite, before):
    return set(ignite._background_tasks) - before


@pytest.mark.parametrize(
    ("upstream", "check_line_url", "events"),
    [
        (
            "listening",
            "https://check.test/",
            ["gateway_line_select_scheduled", "gateway_line_select_background"],
        ),
        (
            "refused",
            None,
            [
                "gateway_line_select_scheduled",
                "gateway_line_select_failed",
                "Gateway line selection failed in background; "
                "continuing with existing gateway order",
            ],
        ),
    ],
)
async def test_line_selection_runs_in_the_background(
    ignite, http_server, refused_port, records, upstream, check_line_url, events
):
    http_server.route("POST", SELECT_PATH, body={"success": True})
    upstream_port = http_server.port if upstream == "listening" else refused_port
    line = GatewayProxyInfo(proxy_type="socks5", idx="1", address="127.0.0.1", port=upstream_port)
    before = set(ignite._background_tasks)

    ignite._schedule_gateway_line_selection(
        gateway_payload(http_server.port, [line]),
        browser_id="b-1",
        runtime_browser_id="rb-1",
        check_line_url=check_line_url,
    )
    [task] = _new_tasks(ignite, before)
    assert await task is None
    await asyncio.sleep(0)

    assert not _new_tasks(ignite, before)  # dropped once done
    logged = records()
    assert [getattr(r, "perf_step", r.getMessage()) for r in logged] == events
    for record in logged:
        if hasattr(record, "perf_step"):
            assert record.perf_fields == {"browser_id": "b-1", "runtime_browser_id": "rb-1"}
        else:
            assert record.levelno == logging.WARNING
            assert (record.browser_id, record.runtime_browser_id) == ("b-1", "rb-1")
            assert isinstance(record.exc_info[1], ConnectionError)
    if upstream == "listening":
        [request] = http_server.requests_to(SELECT_PATH)
        assert request.json()["check_line_url"] == check_line_url
        assert request.json()["is_home_page"] is True


async def test_line_selection_does_not_wait_and_is_held_until_done(ignite, monkeypatch):
    release = asyncio.Event()
    seen = []

    async def select(payload, *, check_line_url, is_home_page):
        seen.append((payload, check_line_url, is_home_page))
        await release.wait()

    def log_perf(logger, component, step, start, **fields):
        # The task exists, and is held, by the time each record is written.
        held.append((step, len(_new_tasks(ignite, before))))

    held = []
    monkeypatch.setattr(ignite, "select_gateway_lines_after_start", select)
    monkeypatch.setattr(ignite, "log_perf", log_perf)
    before = set(ignite._background_tasks)
    payload = object()

    ignite._schedule_gateway_line_selection(
        payload, browser_id="b-1", runtime_browser_id="rb-1", check_line_url=None
    )

    assert held == [("gateway_line_select_scheduled", 1)]
    [task] = _new_tasks(ignite, before)
    await asyncio.sleep(0)
    assert seen == [(payload, None, True)] and not task.done()
    release.set()
    await task
    await asyncio.sleep(0)
    assert held[1:] == [("gateway_line_select_background", 1)]
    assert not _new_tasks(ignite, before)


def test_line_selection_needs_a_running_loop(ignite, records):
    before = set(ignite._background_tasks)
    with pytest.raises(RuntimeError):
        ignite._schedule_gateway_line_selection(
            object(), browser_id="b-1", runtime_browser_id="rb-1", check_line_url=None
        )
    assert records() == [] and not _new_tasks(ignite, before)


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(object(), "b-1", runtime_browser_id="rb-1", check_line_url=None),
        lambda f: f(object(), browser_id="b-1", runtime_browser_id="rb-1"),
    ],
    ids=["positional", "missing"],
)
def test_line_selection_takes_its_fields_by_keyword(ignite, call):
    with pytest.raises(TypeError):
        call(ignite._schedule_gateway_line_selection)


# -- cancellation passes through every best-effort step --------------------------------------


async def _forever(*args, **kwargs):
    await asyncio.Event().wait()


async def _cancelled_close(ignite, service, monkeypatch):
    monkeypatch.setattr(service, "_kernel_api", SimpleNamespace(close_proxy_session=_forever))
    return asyncio.create_task(service._close_session_best_effort(3))


async def _cancelled_line_selection(ignite, service, monkeypatch):
    monkeypatch.setattr(ignite, "select_gateway_lines_after_start", _forever)
    before = set(ignite._background_tasks)
    ignite._schedule_gateway_line_selection(
        object(), browser_id="b-1", runtime_browser_id="rb-1", check_line_url=None
    )
    [task] = _new_tasks(ignite, before)
    return task


@pytest.mark.parametrize("start", [_cancelled_close, _cancelled_line_selection])
async def test_cancellation_passes_through(ignite, service, monkeypatch, records, start):
    task = await start(ignite, service, monkeypatch)
    for _ in range(3):
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert [r for r in records() if not hasattr(r, "perf_step")] == []
    assert "gateway_line_select_failed" not in perf_steps(records())
    assert "gateway_line_select_background" not in perf_steps(records())


async def test_cdp_check_cancelled_while_the_browser_holds_the_answer(
    service, http_server, records
):
    http_server.route("GET", "/json/version", action=HANG)
    task = asyncio.create_task(service._verify_cdp_if_needed("rb-1", http_server.port))
    await eventually(
        lambda: http_server.requests_to("/json/version"),
        what="the CDP check's request for /json/version",
    )
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert records() == []
