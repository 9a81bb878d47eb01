"""Gateway restarts of browsers really started against the stand-in server, with the stand-in
binaries as real processes: the new gateway running in place of the old one, and every failure
leaving no gateway of the restart running, no proxy session of it open and no stale pid."""

import asyncio
import logging
import signal

import pytest
from support.polling import eventually
from support.processes import sleeping_process, started_processes
from tide_loom_kernel.domain.enums import ProxyType
from tide_loom_kernel.domain.models import GatewayLaunchPayload
from tide_loom_kernel.infrastructure.api.kernel_api import GATEWAY_CONFIG_PATH
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists
from tide_loom_kernel.standin.server import Answer

RUNTIME_ID = "local-1"
CUSTOM_PROXY_URL = "http://proxy-user:proxy-pass@127.0.0.1:3128"
NOT_RUNNING = f"Browser {RUNTIME_ID} is not running"


class Browser:
    """A browser started under RUNTIME_ID, and what the restart must leave of it."""

    def __init__(self, service, standin_server, process_guard):
        self.service, self.server, self.guard = service, standin_server, process_guard
        self.entry = service._runtimes[RUNTIME_ID]
        self.record = self.entry["record"]
        self.old_gateway = self.entry["gateway_process"]
        self.started = len(process_guard.processes)
        self.start_sessions = list(standin_server.sessions_opened)

    def launched_by_restart(self):
        return self.guard.processes[self.started :]

    def restart_sessions(self):
        return [s for s in self.server.sessions_opened if s not in self.start_sessions]

    def stored_record(self):
        return self.service._runtime_store.read(RUNTIME_ID)

    def assert_nothing_leaked(self):
        """No gateway of the restart runs and none of its proxy sessions is open."""
        assert [p.pid for p in self.launched_by_restart() if p.returncode is None] == []
        assert set(self.restart_sessions()) <= set(self.server.sessions_closed)

    def assert_old_gateway_untouched(self):
        assert self.old_gateway.returncode is None and pid_exists(self.old_gateway.pid)
        assert self.entry["gateway_process"] is self.old_gateway
        assert self.record.gateway_pid == self.old_gateway.pid
        assert self.stored_record().gateway_pid == self.old_gateway.pid

    async def assert_without_gateway(self):
        """The old gateway is gone and nothing names a gateway any more."""
        await asyncio.wait_for(self.old_gateway.wait(), 10)
        assert self.entry["gateway_process"] is None
        assert self.record.gateway_pid is None
        assert self.stored_record().gateway_pid is None


def stop(service, runtime_id=RUNTIME_ID):
    """What a stop does without the lock: the entry and record go, the processes are killed."""
    entry = service._runtimes.pop(runtime_id)
    for key in ("kernel_process", "gateway_process"):
        process = entry.get(key)
        if process is not None and process.returncode is None:
            process.kill()
    service._runtime_store.delete(runtime_id)


@pytest.fixture
def start_browser(start_service, standin_server, process_guard):
    async def start(**options):
        options.setdefault("proxy_type", int(ProxyType.DYNAMIC))
        result = await start_service.execute("b1", runtime_browser_id=RUNTIME_ID, **options)
        assert result.success is True, result.error
        return Browser(start_service, standin_server, process_guard)

    return start


@pytest.mark.parametrize(
    "options",
    [{}, {"proxy_type": int(ProxyType.CUSTOM), "proxy_url": CUSTOM_PROXY_URL}],
    ids=["start_config", "standalone"],
)
async def test_restart_replaces_the_gateway(
    start_browser, start_service, standin_server, quick_asyncio, options
):
    browser = await start_browser(**options)
    start_requests = len(standin_server.start_config_requests())
    gateway_config_requests = len(standin_server.requests_to(GATEWAY_CONFIG_PATH))

    result = await start_service.restart_gateway(RUNTIME_ID)

    assert result.success is True, result.error
    assert result.error is None and result.meta.duration_ms is None
    [new_gateway] = browser.launched_by_restart()
    assert result.data.gateway_pid == new_gateway.pid != browser.old_gateway.pid
    assert new_gateway.returncode is None
    await asyncio.wait_for(browser.old_gateway.wait(), 10)
    assert not pid_exists(browser.old_gateway.pid)

    assert browser.entry["gateway_process"] is new_gateway
    assert start_service._runtimes[RUNTIME_ID] is browser.entry
    assert browser.record.gateway_pid == new_gateway.pid
    assert browser.stored_record() == browser.record
    assert quick_asyncio.sleeps == [0.5, 0.5]

    saved = GatewayLaunchPayload.model_validate(browser.entry["gateway_launch_payload"])
    if options:
        # The custom proxy's gateway configuration is fetched again; no start configuration.
        assert len(standin_server.requests_to(GATEWAY_CONFIG_PATH)) == gateway_config_requests + 1
        assert len(standin_server.start_config_requests()) == start_requests
        assert result.data.session_id is None
    else:
        # The server sees its own browser id and the running gateway's inbound proxy.
        request = standin_server.start_config_requests()[-1]
        assert request["browser_id"] == "b1"
        assert request["raw"] == {"run_type": 2}
        assert request["gateway_runtime_offer"] == saved.model_dump(mode="json", exclude_none=True)
        assert request["proxy"]["port"] == saved.inbound_info.port
        assert result.data.session_id == standin_server.sessions_opened[-1]
        assert browser.restart_sessions() == [result.data.session_id]
    # The session of the running gateway stays open.
    assert standin_server.sessions_closed == []
    # The new gateway got the payload that keeps the inbound port and credentials.
    log = start_service._paths.root / "logs" / f"gateway-{RUNTIME_ID}.log"
    listening = f"web server listening on 127.0.0.1:{saved.web_server_info.web_server_port}"
    await eventually(lambda: listening in log.read_text())


async def test_restarting_twice(start_browser, start_service):
    browser = await start_browser()
    first = await start_service.restart_gateway(RUNTIME_ID)
    second = await start_service.restart_gateway(RUNTIME_ID)

    assert first.success and second.success, (first.error, second.error)
    first_gateway, second_gateway = browser.launched_by_restart()
    assert await asyncio.wait_for(first_gateway.wait(), 10) is not None
    assert second_gateway.returncode is None
    assert browser.stored_record().gateway_pid == second.data.gateway_pid == second_gateway.pid


async def gateway_refused(server, browser):
    server.set_answer("gateway_config", Answer.refuse())


async def gateway_dropped(server, browser):
    server.set_answer("gateway_config", Answer.drop())


async def start_config_refused(server, browser):
    server.set_answer("start_config", Answer.refuse("no plan for this browser"))


async def start_config_without_payload(server, browser):
    server.start_config_overrides["encrypted_gateway_payload"] = None


async def gateway_not_installed(server, browser):
    server.versions["gateway"] = "9.9.9"


@pytest.mark.parametrize(
    ("options", "arrange", "code", "message"),
    [
        (
            {"proxy_type": int(ProxyType.CUSTOM), "proxy_url": CUSTOM_PROXY_URL},
            gateway_refused,
            "START_CONFIG_REQUEST_FAILED",
            "gateway configuration refused",
        ),
        (
            {"proxy_type": int(ProxyType.CUSTOM), "proxy_url": CUSTOM_PROXY_URL},
            gateway_dropped,
            "START_CONFIG_REQUEST_FAILED",
            None,
        ),
        ({}, start_config_refused, "START_CONFIG_REQUEST_FAILED", "no plan for this browser"),
        (
            {},
            start_config_without_payload,
            "START_CONFIG_REQUEST_FAILED",
            "start-config returned no gateway payload",
        ),
        (
            {},
            gateway_not_installed,
            "GATEWAY_BINARY_NOT_AVAILABLE",
            "Gateway binary not found for version 9.9.9",
        ),
    ],
    ids=[
        "gateway_config_refused",
        "gateway_config_raising",
        "start_config_refused",
        "no_gateway_payload",
        "no_gateway_binary",
    ],
)
async def test_failures_before_the_old_gateway_is_touched(
    start_browser, start_service, standin_server, options, arrange, code, message
):
    browser = await start_browser(**options)
    await arrange(standin_server, browser)

    result = await start_service.restart_gateway(RUNTIME_ID)

    assert (result.success, result.data, result.error.name) == (False, None, code)
    if message is not None:
        assert message in result.error.message
    assert result.error.retryable is (code == "START_CONFIG_REQUEST_FAILED")
    assert browser.launched_by_restart() == []
    browser.assert_old_gateway_untouched()
    browser.assert_nothing_leaked()


LONG_TEXT = "no plan for this browser; " + "x" * 1_000_000


@pytest.mark.parametrize(
    ("options", "route"),
    [
        ({"proxy_type": int(ProxyType.CUSTOM), "proxy_url": CUSTOM_PROXY_URL}, "gateway_config"),
        ({}, "start_config"),
    ],
)
async def test_long_server_text_stays_out_of_the_log(
    start_browser, start_service, standin_server, log_records, options, route
):
    """The error record carries the failed call's traceback: the host's client cuts the
    server's message, so neither it nor the result holds more than its first characters."""
    browser = await start_browser(**options)
    records = log_records("tide_loom_kernel.application.ignite")
    standin_server.set_answer(route, Answer.fail(500, LONG_TEXT))

    result = await start_service.restart_gateway(RUNTIME_ID)

    assert "no plan for this browser; xxx" in result.error.message
    assert len(result.error.message) < 300
    formatter = logging.Formatter()
    [failed] = [r for r in records() if r.levelno == logging.ERROR]
    assert "no plan for this browser; xxx" in formatter.format(failed)
    assert max(len(formatter.format(record)) for record in records()) < 5000
    browser.assert_old_gateway_untouched()


async def test_browser_without_gateway(start_service, standin_server, process_guard):
    started = await start_service.execute("b1", runtime_browser_id=RUNTIME_ID)
    assert started.success is True, started.error

    result = await start_service.restart_gateway(RUNTIME_ID)

    assert (result.error.name, result.error.message) == (
        "GATEWAY_LAUNCH_FAILED",
        "No gateway_launch_payload in runtime - browser may not use a proxy",
    )
    assert len(process_guard.processes) == 1
    assert len(standin_server.start_config_requests()) == 1


async def test_browser_still_starting(start_service, standin_server, monkeypatch, process_guard):
    hold = Hold()
    monkeypatch.setattr(start_service._machine_code_service, "get_or_create", hold)
    start = asyncio.ensure_future(start_service.execute("b1", runtime_browser_id=RUNTIME_ID))
    await asyncio.wait_for(hold.reached.wait(), 30)

    result = await start_service.restart_gateway(RUNTIME_ID)

    assert (result.error.name, result.error.message) == ("RUNTIME_NOT_FOUND", NOT_RUNNING)
    assert result.meta.timestamp_ms > 0
    start.cancel()
    with pytest.raises(asyncio.CancelledError):
        await start
    assert standin_server.requests == [] and process_guard.processes == []


async def test_new_gateway_exiting_at_once(
    start_browser, start_service, standin_server, install_standin, quick_asyncio
):
    browser = await start_browser()
    standin_server.modes["gateway"] = "exit"
    standin_server.versions["gateway"] = "4.3.0"
    install_standin("gateway", "4.3.0", start_service._paths)

    async def until_the_gateway_exits():
        await browser.launched_by_restart()[0].wait()

    quick_asyncio.settle = until_the_gateway_exits
    result = await start_service.restart_gateway(RUNTIME_ID)

    assert (result.error.name, result.error.message) == (
        "GATEWAY_LAUNCH_FAILED",
        "Gateway crashed immediately (exit=3)",
    )
    assert result.error.retryable is False
    await browser.assert_without_gateway()
    browser.assert_nothing_leaked()
    assert browser.restart_sessions() != []


def stop_when_the_server_answers(service, server):
    """The browser is stopped while the restart waits for its start configuration."""
    real = service._kernel_api.start_config

    async def start_config(request):
        answer = await real(request)
        stop(service)
        return answer

    service._kernel_api.start_config = start_config


def stop_during_the_settle_wait(service, clock):
    async def settle():
        stop(service)

    clock.settle = settle


@pytest.mark.parametrize("moment", ["before_the_kill", "before_the_record"])
async def test_browser_stopped_during_the_restart(
    start_browser, start_service, standin_server, quick_asyncio, moment
):
    browser = await start_browser()
    if moment == "before_the_kill":
        stop_when_the_server_answers(start_service, standin_server)
    else:
        stop_during_the_settle_wait(start_service, quick_asyncio)

    result = await start_service.restart_gateway(RUNTIME_ID)

    assert (result.error.name, result.error.phase, result.error.message) == (
        "RUNTIME_NOT_FOUND",
        "launch_gateway",
        NOT_RUNNING,
    )
    # The restart's gateway (if it got that far) is ended, and the stopped browser's record is
    # not written back.
    assert len(browser.launched_by_restart()) == (0 if moment == "before_the_kill" else 1)
    browser.assert_nothing_leaked()
    assert browser.restart_sessions() != []
    assert RUNTIME_ID not in start_service._runtimes
    assert browser.stored_record() is None


class QuickLocks(BrowserLockManager):
    """The browser locks, with their waits cut short; the timeouts asked for are kept."""

    def __init__(self):
        super().__init__()
        self.asked = []

    def acquire(self, browser_id, timeout=10.0):
        self.asked.append(timeout)
        return super().acquire(browser_id, timeout=timeout * 0.01)


async def test_lock_timeout(start_browser, start_service):
    browser = await start_browser()
    locks = start_service._lock_manager = QuickLocks()

    async with locks.acquire(RUNTIME_ID):
        result = await start_service.restart_gateway(RUNTIME_ID)

    assert (result.error.name, result.error.phase, result.error.message) == (
        "LOCK_ACQUIRE_TIMEOUT",
        "acquire_lock",
        f"Failed to acquire lock for {RUNTIME_ID}",
    )
    assert result.error.retryable is True
    assert locks.asked[-1] == 10.0
    assert browser.launched_by_restart() == []
    browser.assert_old_gateway_untouched()


async def test_two_restarts_at_once_take_turns(start_browser, start_service, quick_asyncio):
    browser = await start_browser()
    locks = start_service._lock_manager
    seen = []

    async def settle():
        seen.append(locks.is_locked(RUNTIME_ID))

    quick_asyncio.settle = settle
    first, second = await asyncio.gather(
        start_service.restart_gateway(RUNTIME_ID), start_service.restart_gateway(RUNTIME_ID)
    )

    assert first.success and second.success, (first.error, second.error)
    # The second restart ended the first one's gateway, not the long-gone original.
    first_gateway, second_gateway = browser.launched_by_restart()
    assert await asyncio.wait_for(first_gateway.wait(), 10) is not None
    assert second_gateway.returncode is None
    assert browser.stored_record().gateway_pid == second.data.gateway_pid == second_gateway.pid
    assert seen == [True, True]
    assert not locks.is_locked(RUNTIME_ID)


class Hold:
    """Ends the restart's await at one step: the step sets `reached`, then never returns."""

    def __init__(self):
        self.reached = asyncio.Event()

    async def __call__(self, *args, **kwargs):
        self.reached.set()
        await asyncio.Event().wait()


def hold_at(stage, service, standin_server, clock, monkeypatch, hold):
    if stage == "lock":
        locks = service._lock_manager
        held = locks.acquire(RUNTIME_ID)

        async def take_then_hold():
            async with held:
                await hold()

        return asyncio.ensure_future(take_then_hold())
    if stage == "gateway_config":
        monkeypatch.setattr(service._kernel_api, "fetch_gateway_config", hold)
    elif stage == "machine_code":
        monkeypatch.setattr(service._machine_code_service, "get_or_create", hold)
    elif stage == "start_config":
        monkeypatch.setattr(service._kernel_api, "start_config", hold)
    elif stage == "kill_old":
        # The old gateway killed and its exit seen, then held.
        real = clock.wait_for

        async def wait_then_hold(awaitable, timeout):
            await real(awaitable, timeout)
            await hold()

        monkeypatch.setattr(clock, "wait_for", wait_then_hold)
    elif stage == "kill_grace":
        # Within the wait for the killed gateway's exit.
        def hold_the_wait(awaitable, timeout):
            awaitable.close()
            return hold()

        monkeypatch.setattr(clock, "wait_for", hold_the_wait)
    elif stage == "launch":
        monkeypatch.setattr(service._gateway_launcher, "launch", hold)
    elif stage == "settle":
        clock.settle = hold
    return None


@pytest.mark.parametrize(
    "stage",
    [
        "lock",
        "gateway_config",
        "machine_code",
        "start_config",
        "kill_grace",
        "kill_old",
        "launch",
        "settle",
    ],
)
async def test_cancellation_at_each_await(
    ignite, start_browser, start_service, standin_server, quick_asyncio, monkeypatch, stage
):
    options = (
        {"proxy_type": int(ProxyType.CUSTOM), "proxy_url": CUSTOM_PROXY_URL}
        if stage == "gateway_config"
        else {}
    )
    browser = await start_browser(**options)
    hold = Hold()
    holder = hold_at(stage, start_service, standin_server, quick_asyncio, monkeypatch, hold)

    restart = asyncio.ensure_future(start_service.restart_gateway(RUNTIME_ID))
    await asyncio.wait_for(hold.reached.wait(), 30)
    await asyncio.sleep(0.05)
    restart.cancel()
    with pytest.raises(asyncio.CancelledError):
        await restart
    if holder is not None:
        holder.cancel()
        with pytest.raises(asyncio.CancelledError):
            await holder

    background = list(ignite._background_tasks)
    if background:
        await asyncio.wait(background, timeout=60)
    browser.assert_nothing_leaked()
    assert not start_service._lock_manager.is_locked(RUNTIME_ID)
    if stage in ("kill_grace", "kill_old", "launch", "settle"):
        await browser.assert_without_gateway()
    else:
        browser.assert_old_gateway_untouched()
    if stage == "settle":
        assert len(browser.launched_by_restart()) == 1


@pytest.mark.parametrize("old_gateway", ["running", "exited, its pid taken"])
async def test_the_old_gateway_is_ended_through_its_handle_only(
    start_browser, start_service, monkeypatch, old_gateway
):
    """A restart is what a user does after a proxy died: the old gateway's handle shows it has
    exited, and its pid may then be another process's, which must not get its signal. The record
    names no old gateway by the time the new one is launched, so a host killed in between leaves
    no pid that a later clean-up could signal."""
    browser = await start_browser()
    with started_processes() as started:
        if old_gateway != "running":
            browser.old_gateway.kill()
            assert await asyncio.wait_for(browser.old_gateway.wait(), 10) == -signal.SIGKILL
            bystander = sleeping_process(started, "--not-a-gateway")
            browser.record.gateway_pid = bystander.pid
            start_service._runtime_store.write(browser.record)
        recorded_at_launch = []
        launch = start_service._gateway_launcher.launch

        async def noting_launch(*args, **kwargs):
            recorded_at_launch.append(browser.stored_record().gateway_pid)
            return await launch(*args, **kwargs)

        monkeypatch.setattr(start_service._gateway_launcher, "launch", noting_launch)

        result = await start_service.restart_gateway(RUNTIME_ID)

        assert result.success is True, result.error
        assert recorded_at_launch == [None]
        if old_gateway != "running":
            assert bystander.poll() is None
    await asyncio.wait_for(browser.old_gateway.wait(), 10)
    [new_gateway] = browser.launched_by_restart()
    assert browser.stored_record().gateway_pid == new_gateway.pid == result.data.gateway_pid
