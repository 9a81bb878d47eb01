"""The end of a real start: the IPC wait and its time-out records, a handshake only from the
kernel the start launched, a failed start's undo that leaves another start's record, an
unexpected listener error, the CDP outcome in the result, and monitoring of the connection."""

import asyncio
import contextvars
import json
import logging
import os

import pytest
from support.recorders import events
from tide_loom_kernel.infrastructure.browser.cdp_healthcheck import (
    CdpHealthResult,
    verify_cdp_health,
)
from tide_loom_kernel.infrastructure.ipc.browser_ipc_client import BrowserIpcClient
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

LOGGER = "tide_loom_kernel.application.ignite"
FOREIGN_BROWSER = {"Browser": "SomeoneElse/1.0", "webSocketDebuggerUrl": "ws://127.0.0.1/x"}


async def test_ipc_timeout_records(ignite, start_service, standin_server, records, monkeypatch):
    standin_server.modes["kernel"] = "no-ipc"

    async def accept_connection(self, timeout=30.0):
        raise TimeoutError

    monkeypatch.setattr(BrowserIpcClient, "accept_connection", accept_connection)
    result = await start_service.execute("b1")
    assert result.error.name == "BROWSER_IPC_TIMEOUT"

    tail = events(records())
    failed = next(i for i, (_, m) in enumerate(tail) if m == "Ignite IPC wait failed")
    assert tail[failed][0] == logging.WARNING
    level, trace = tail[failed + 1]
    assert level == logging.WARNING
    assert trace.startswith("ignite phase=wait_ipc_timeout browser_id=b1 endpoint=")
    assert " timeout=30.0 pid=" in trace
    assert tail[failed + 2][1].startswith("ignite failure code=")
    warning = records()[failed]
    assert warning.timeout == 30.0 and warning.diagnostics in trace


async def test_an_os_error_of_the_handshake_s_timing_record_fails_the_handshake(
    ignite, start_service, process_guard, record_perf, monkeypatch
):
    recorded = record_perf(ignite)

    def log_perf(logger, component, step, start, **fields):
        if step == "wait_ipc":
            raise OSError("timing log unwritable")
        recorded(logger, component, step, start, **fields)

    monkeypatch.setattr(ignite, "log_perf", log_perf)

    result = await start_service.execute("b1")

    error = result.error
    assert (error.name, error.phase, error.retryable) == (
        "BROWSER_IPC_TIMEOUT",
        "wait_browser_ipc",
        True,
    )
    assert error.message.startswith("Browser IPC did not connect for b1. pid=")
    assert "wait_ipc_failed" in recorded.first
    assert [p.returncode is not None for p in process_guard.processes] == [True]


@pytest.mark.parametrize("claimed", ["its own pid", "the launched kernel's pid"])
async def test_a_handshake_from_another_process_fails_the_start(
    start_service, standin_server, runtime_paths, process_guard, monkeypatch, claimed
):
    # The launched kernel never connects; another process completes the handshake first.
    standin_server.modes["kernel"] = "no-ipc"
    accept = BrowserIpcClient.accept_connection
    store = RuntimeRecordStore(runtime_paths)

    async def someone_else_first(self, timeout=30.0):
        pid = os.getpid() if claimed == "its own pid" else store.read("b1").browser_pid
        reader, writer = await asyncio.open_unix_connection(self.endpoint)
        writer.write(json.dumps({"type": "hello", "pid": pid}).encode() + b"\n")
        try:
            await accept(self, timeout)
            assert json.loads(await reader.readline()) == {"type": "hello_ack"}
        finally:
            writer.close()

    monkeypatch.setattr(BrowserIpcClient, "accept_connection", someone_else_first)

    result = await start_service.execute("b1")

    error = result.error
    assert (error.name, error.phase, error.retryable) == (
        "BROWSER_IPC_TIMEOUT", "wait_browser_ipc", True
    )  # fmt: skip
    assert error.message.startswith(f"Browser IPC handshake for b1 came from pid {os.getpid()}, ")
    assert [p.returncode is not None for p in process_guard.processes] == [True]
    assert "b1" not in start_service._runtimes and store.read("b1") is None


async def test_a_failed_start_leaves_the_record_another_start_wrote(
    start_service, standin_server, runtime_paths, monkeypatch
):
    store = RuntimeRecordStore(runtime_paths)

    async def overtaken(self, timeout=30.0):
        # Another start of the runtime has recorded its own processes meanwhile.
        store.write(store.read("b1").model_copy(update={"runtime_nonce": "0" * 16}))
        raise TimeoutError

    monkeypatch.setattr(BrowserIpcClient, "accept_connection", overtaken)

    result = await start_service.execute("b1")

    assert result.error.name == "BROWSER_IPC_TIMEOUT"
    assert store.read("b1").runtime_nonce == "0" * 16


async def test_unexpected_listener_error_still_ends_the_browser(
    start_service, process_guard, monkeypatch
):
    async def accept_connection(self, timeout=30.0):
        raise RuntimeError("listener broke")

    monkeypatch.setattr(BrowserIpcClient, "accept_connection", accept_connection)
    result = await start_service.execute("b1")
    assert (result.error.name, result.error.message) == ("BROWSER_LAUNCH_FAILED", "listener broke")
    assert [p.returncode is not None for p in process_guard.processes] == [True]
    assert "b1" not in start_service._runtimes


@pytest.mark.parametrize(
    ("check", "healthy", "error"),
    [
        (CdpHealthResult(healthy=False, error="no /json/version"), False, "no /json/version"),
        (RuntimeError("probe crashed"), False, "CDP health check exception"),
    ],
    ids=["unhealthy", "check-raises"],
)
async def test_unhealthy_cdp_does_not_fail_the_start(
    ignite, start_service, monkeypatch, check, healthy, error
):
    async def verify(port, timeout, kernel_pid):
        if isinstance(check, Exception):
            raise check
        return check

    monkeypatch.setattr(ignite, "verify_cdp_health", verify)
    result = await start_service.execute("b1")
    assert result.success is True
    assert (result.data.cdp_healthy, result.data.cdp_error) == (healthy, error)


async def test_a_browser_that_names_no_port_it_was_to_choose_is_not_healthy(
    start_service, monkeypatch
):
    monkeypatch.setattr(BrowserIpcClient, "peer_devtools_port", property(lambda self: None))
    result = await start_service.execute("b1")
    assert result.success is True
    data = result.data
    assert (data.cdp_port, data.cdp_healthy) == (None, False)
    assert data.cdp_error == (
        f"the browser's kernel (pid {data.browser_pid}) opened no DevTools port; see its log "
        "and start the browser again"
    )


async def test_the_check_knows_the_kernel_whichever_task_runs_it(
    ignite, start_service, http_server, monkeypatch
):
    """Told a port another process serves, the browser cannot open it; the check, run in a task
    of its own, must still not take that process's answer for the browser's."""
    http_server.route("GET", "/json/version", body=FOREIGN_BROWSER)

    async def check_elsewhere(port, timeout, **kwargs):
        elsewhere = verify_cdp_health(port, timeout=30, **kwargs)
        return await asyncio.create_task(elsewhere, context=contextvars.Context())

    monkeypatch.setattr(ignite, "verify_cdp_health", check_elsewhere)
    result = await start_service.execute("b1", debug_port=http_server.port)

    assert result.success is True
    data = result.data
    assert (data.cdp_port, data.cdp_healthy) == (http_server.port, False)
    assert f"not to this browser's kernel (pid {data.browser_pid})" in data.cdp_error


async def test_connection_lost_reaches_the_callback(start_service, process_guard):
    lost = asyncio.get_running_loop().create_future()
    start_service._on_ipc_connection_lost = lambda client: lost.set_result(client)
    result = await start_service.execute("b1")
    assert result.success is True
    client = start_service._ipc_pool.get("b1", "browser")

    start_service._runtimes["b1"]["kernel_process"].kill()
    assert await asyncio.wait_for(lost, 10) is client


async def test_no_monitoring_without_callback(start_service):
    result = await start_service.execute("b1")
    assert result.success is True
    assert start_service._ipc_pool.get("b1", "browser")._monitor_task is None
    assert result.meta.duration_ms >= 0
