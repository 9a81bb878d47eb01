"""Whole starts against the stand-in server with the stand-in binaries as real processes: the
running browser, and every failure leaving nothing of the start behind."""

import asyncio
import logging
from pathlib import Path

import pytest
from tide_loom_kernel.domain.enums import BrowserStatus, ProxyType
from tide_loom_kernel.infrastructure.ipc.browser_ipc_client import BrowserIpcClient
from tide_loom_kernel.standin.server import Answer, decode_opaque

ENTRY_KEYS = [
    "state",
    "record",
    "gateway_launch_payload",
    "proxy_type",
    "proxy_region",
    "static_proxy_id",
    "kernel_process",
    "gateway_process",
    "server_browser_id",
]


def assert_nothing_left(service, process_guard, runtime_id):
    """No process of the start runs, and nothing describes it any more."""
    running = [p.pid for p in process_guard.processes if p.returncode is None]
    assert running == []
    assert runtime_id not in service._runtimes
    assert service._runtime_store.read(runtime_id) is None
    assert service._ipc_pool.roles(runtime_id) == []


def short_ipc_wait(ignite, monkeypatch, seconds=0.3):
    """The listener waits `seconds` however long the start asks it to (None: as long as it
    asks); returns the waits the start asked for."""
    asked = []

    class QuickClient(BrowserIpcClient):
        async def accept_connection(self, timeout=30.0):
            asked.append(timeout)
            return await super().accept_connection(timeout=timeout if seconds is None else seconds)

    monkeypatch.setattr(ignite, "BrowserIpcClient", QuickClient)
    return asked


@pytest.mark.parametrize(
    ("options", "runtime_id", "with_gateway"),
    [
        ({}, "b1", False),
        ({"runtime_browser_id": "local-1", "proxy_type": int(ProxyType.DYNAMIC)}, "local-1", True),
    ],
    ids=["direct", "gateway"],
)
async def test_start_runs_a_browser(
    start_service, standin_server, quick_asyncio, process_guard, options, runtime_id, with_gateway
):
    result = await start_service.execute("b1", browser_name="Shop", headless=True, **options)

    assert result.success is True, result.error
    data = result.data
    assert (data.browser_id, data.name, data.status) == ("b1", "Shop", BrowserStatus.RUNNING)
    assert data.cdp_healthy is True and data.cdp_error is None
    assert data.proxy_session_id == (standin_server.sessions_opened or [None])[0]

    entry = start_service._runtimes[runtime_id]
    assert list(entry) == ENTRY_KEYS
    assert entry["state"] == BrowserStatus.RUNNING
    assert entry["server_browser_id"] == "b1"
    record = entry["record"]
    assert start_service._runtime_store.read(runtime_id) == record
    assert (record.browser_id, record.browser_pid, record.cdp_port) == (
        runtime_id,
        data.browser_pid,
        data.cdp_port,
    )
    kernel = entry["kernel_process"]
    assert kernel.pid == data.browser_pid and kernel.returncode is None
    # The browser itself said hello on the listener the record names.
    client = start_service._ipc_pool.get(runtime_id, "browser")
    assert client.endpoint == record.browser_ipc_endpoint
    assert client.peer_pid == data.browser_pid

    initjson = start_service._paths.browser_profile_dir(runtime_id) / "init.json"
    assert decode_opaque(initjson.read_text())["browser_id"] == "b1"

    gateway = entry["gateway_process"]
    if with_gateway:
        assert gateway.pid == data.gateway_pid == record.gateway_pid
        assert gateway.returncode is None
        assert entry["gateway_launch_payload"] == record.gateway_launch_payload
        assert entry["gateway_launch_payload"] is not record.gateway_launch_payload
        assert quick_asyncio.sleeps == [0.5]
    else:
        assert gateway is None and data.gateway_pid is None
        assert entry["gateway_launch_payload"] is None
        assert quick_asyncio.sleeps == []
    assert start_service._pending_close_session_id is None
    assert standin_server.sessions_closed == []


async def test_server_refusing(start_service, standin_server, process_guard):
    standin_server.set_answer("start_config", Answer.refuse("no such plan"))
    result = await start_service.execute("b1")
    assert (result.error.name, result.error.message) == (
        "START_CONFIG_REQUEST_FAILED",
        "no such plan",
    )
    assert process_guard.processes == []
    assert_nothing_left(start_service, process_guard, "b1")


async def test_download_failing(start_service, standin_server, process_guard):
    standin_server.set_answer("download:kernel", Answer.fail(500, "disk full"))
    result = await start_service.execute("b1")
    assert result.error.name == "DOWNLOAD_FAILED"
    assert result.error.message.startswith("Failed to install kernel: ")
    assert process_guard.processes == []
    assert_nothing_left(start_service, process_guard, "b1")


async def test_incomplete_kernel_repaired_and_reinstalled(
    start_service, standin_server, process_guard
):
    first = await start_service.execute("b1")
    assert first.success is True, first.error
    await process_guard.kill_all()
    version = standin_server.versions["kernel"]
    [resource] = start_service._paths.kernel_dir(version).rglob("icudtl.dat")
    resource.unlink()

    second = await start_service.execute("b2")

    assert second.success is True, second.error
    assert resource.exists()


@pytest.mark.parametrize(("mode", "code"), [("exit", 3), ("exit:0", 0)])
async def test_gateway_exiting_at_once(
    start_service, standin_server, quick_asyncio, process_guard, mode, code
):
    """Any exit within the settle time is a crash, a clean one too."""
    standin_server.modes["gateway"] = mode

    async def until_the_gateway_exits():
        await process_guard.processes[-1].wait()

    quick_asyncio.settle = until_the_gateway_exits
    result = await start_service.execute("b1", proxy_type=int(ProxyType.DYNAMIC))

    assert result.error.name == "GATEWAY_LAUNCH_FAILED"
    assert result.error.message.startswith(f"Gateway crashed immediately (exit={code}). ")
    # Its session is closed by the start itself, once.
    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert start_service._pending_close_session_id is None
    assert len(process_guard.processes) == 1
    assert_nothing_left(start_service, process_guard, "b1")


@pytest.mark.parametrize(
    ("kernel_mode", "listener_wait", "reason"),
    [
        ("no-ipc", 0.3, "Browser IPC did not connect for b1. pid="),
        # Short only where the wait must run out: a kernel that connects and hangs up is waited
        # for as long as the start asks, so its hang-up ends the wait however late it comes.
        (
            "drop-ipc",
            None,
            "Browser kernel hung up before its IPC handshake for b1 (IPC connection ",
        ),
    ],
    ids=["no-ipc", "drop-ipc"],
)
@pytest.mark.parametrize("proxy_type", [None, int(ProxyType.DYNAMIC)], ids=["direct", "gateway"])
async def test_kernel_never_connecting(
    ignite,
    start_service,
    standin_server,
    quick_asyncio,
    process_guard,
    monkeypatch,
    kernel_mode,
    listener_wait,
    reason,
    proxy_type,
):
    standin_server.modes["kernel"] = kernel_mode
    asked = short_ipc_wait(ignite, monkeypatch, listener_wait)

    result = await start_service.execute("b1", proxy_type=proxy_type)

    assert result.error.name == "BROWSER_IPC_TIMEOUT"
    assert result.error.message.startswith(reason)
    assert asked == [30.0]
    # Killed and waited for: the browser, then the gateway when there is one.
    launched = len(process_guard.processes)
    assert launched == (1 if proxy_type is None else 2)
    assert quick_asyncio.wait_timeouts[-launched:] == [5.0] * launched
    assert all(p.returncode is not None for p in process_guard.processes)
    # The session is left for the start entry's failure tail, which closes it.
    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert_nothing_left(start_service, process_guard, "b1")


def record_ends(service, monkeypatch):
    """("kill" | "gone" | "wait", "browser" | "gateway") for each end of a launched process, in
    order; "gone" follows a kill that found the process gone."""
    ends = []

    def watch(process, name):
        kill, wait = process.kill, process.wait

        def watched_kill():
            ends.append(("kill", name))
            try:
                kill()
            except ProcessLookupError:
                ends.append(("gone", name))
                raise

        async def watched_wait():
            ends.append(("wait", name))
            return await wait()

        process.kill, process.wait = watched_kill, watched_wait

    for name, launcher in (
        ("gateway", service._gateway_launcher),
        ("browser", service._kernel_launcher),
    ):
        launch = launcher.launch

        async def watched_launch(*args, _launch=launch, _name=name, **kwargs):
            process = await _launch(*args, **kwargs)
            watch(process, _name)
            return process

        monkeypatch.setattr(launcher, "launch", watched_launch)
    return ends


@pytest.mark.parametrize(
    ("browser_exits_first", "ends", "kill_waits"),
    [
        (
            True,
            [
                ("wait", "browser"),
                ("close", "listener"),
                ("kill", "browser"),
                ("gone", "browser"),
                ("kill", "gateway"),
                ("wait", "gateway"),
            ],
            1,
        ),
        (
            False,
            [
                ("wait", "browser"),
                ("close", "listener"),
                ("kill", "browser"),
                ("wait", "browser"),
                ("kill", "gateway"),
                ("wait", "gateway"),
            ],
            2,
        ),
    ],
    ids=["browser-gone", "browser-running"],
)
async def test_an_ipc_time_out_ends_the_listener_then_the_browser_then_the_gateway(
    ignite,
    start_service,
    standin_server,
    quick_asyncio,
    process_guard,
    monkeypatch,
    browser_exits_first,
    ends,
    kill_waits,
):
    """The first wait watches the browser's exit during the handshake. A browser that exits
    before the wait runs out is found gone by the undo's kill, and the gateway is ended still."""
    standin_server.modes["kernel"] = "no-ipc"
    ended = record_ends(start_service, monkeypatch)

    class WatchedClient(BrowserIpcClient):
        async def accept_connection(self, timeout=30.0):
            if browser_exits_first:
                browser = process_guard.processes[-1]
                type(browser).kill(browser)
                await type(browser).wait(browser)
            return await super().accept_connection(timeout=0.3)

        async def close(self):
            ended.append(("close", "listener"))
            await super().close()

    monkeypatch.setattr(ignite, "BrowserIpcClient", WatchedClient)
    result = await start_service.execute("b1", proxy_type=int(ProxyType.DYNAMIC))

    assert result.error.name == "BROWSER_IPC_TIMEOUT"
    assert ended == ends
    assert quick_asyncio.wait_timeouts.count(5.0) == kill_waits
    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert_nothing_left(start_service, process_guard, "b1")


async def test_overlapping_starts_a_failed_one_closes_only_its_own_session(
    ignite, start_service, standin_server, process_guard, monkeypatch
):
    b_checking, a_done = asyncio.Event(), asyncio.Event()
    check = ignite.IgniteService._verify_cdp_if_needed

    async def hold_or_fail(self, runtime_browser_id, cdp_port, **kwargs):
        if runtime_browser_id == "a":
            await b_checking.wait()
            raise RuntimeError("a's check broke")
        b_checking.set()
        await a_done.wait()
        return await check(self, runtime_browser_id, cdp_port, **kwargs)

    monkeypatch.setattr(ignite.IgniteService, "_verify_cdp_if_needed", hold_or_fail)
    gateway = {"proxy_type": int(ProxyType.DYNAMIC)}
    a = asyncio.ensure_future(start_service.execute("a", **gateway))
    b = asyncio.ensure_future(start_service.execute("b", **gateway))
    failed = await a
    a_done.set()
    started = await b

    assert (failed.error.name, failed.error.message) == ("BROWSER_LAUNCH_FAILED", "a's check broke")
    assert started.success is True, started.error
    b_session = started.data.proxy_session_id
    [a_session] = [s for s in standin_server.sessions_opened if s != b_session]
    assert standin_server.sessions_closed == [a_session]
    assert start_service._runtimes["b"]["state"] == BrowserStatus.RUNNING
    assert "a" not in start_service._runtimes and start_service._ipc_pool.roles("a") == []
    running = sorted(p.pid for p in process_guard.processes if p.returncode is None)
    assert running == sorted([started.data.browser_pid, started.data.gateway_pid])


async def test_failure_after_the_record_was_written(
    ignite, start_service, standin_server, process_guard, monkeypatch
):
    written = []
    store = start_service._runtime_store
    real_write = store.write

    def write(record):
        written.append((record.state, real_write(record)))

    def broken_result(**fields):
        raise RuntimeError("result rejected")

    monkeypatch.setattr(store, "write", write)
    monkeypatch.setattr(ignite, "IgniteData", broken_result)

    result = await start_service.execute("b1", proxy_type=int(ProxyType.DYNAMIC))

    assert (result.error.name, result.error.message) == (
        "BROWSER_LAUNCH_FAILED",
        "result rejected",
    )
    # Written as soon as the gateway and the browser were launched, then as running.
    assert [state for state, _ in written] == ["starting", "starting", "running"]
    assert not written[-1][1].exists()
    assert len(process_guard.processes) == 2
    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert_nothing_left(start_service, process_guard, "b1")


@pytest.mark.parametrize("stage", ["gateway_settle", "ipc_wait", "cdp_check"])
async def test_cancellation_mid_start(
    ignite, start_service, standin_server, quick_asyncio, process_guard, monkeypatch, stage
):
    reached = asyncio.Event()

    async def hold():
        reached.set()
        await asyncio.Event().wait()

    if stage == "gateway_settle":
        quick_asyncio.settle = hold
    elif stage == "ipc_wait":

        async def listen_then_hold(self, timeout=30.0):
            await hold()

        monkeypatch.setattr(BrowserIpcClient, "accept_connection", listen_then_hold)
    else:

        async def check_then_hold(self, runtime_browser_id, cdp_port, **kwargs):
            await hold()

        monkeypatch.setattr(ignite.IgniteService, "_verify_cdp_if_needed", check_then_hold)

    start = asyncio.ensure_future(start_service.execute("b1", proxy_type=int(ProxyType.DYNAMIC)))
    await asyncio.wait_for(reached.wait(), 30)
    start.cancel()
    with pytest.raises(asyncio.CancelledError):
        await start

    # The kills happened at once; the waits run in the background.
    assert start_service._ipc_pool.roles("b1") == []
    pending = list(ignite._background_tasks)
    await asyncio.wait(pending, timeout=60)
    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert_nothing_left(start_service, process_guard, "b1")
    assert process_guard.processes


async def test_cancellation_while_a_failed_start_is_undone(
    ignite, start_service, standin_server, quick_asyncio, process_guard, monkeypatch
):
    """Cancelled half-way through undoing a failed start: what the undo had not reached yet is
    ended at once, so the gateway does not outlive the start."""
    reached = asyncio.Event()
    quick_wait_for = quick_asyncio.wait_for

    def wait_for(awaitable, timeout):
        if timeout != 5.0:
            return quick_wait_for(awaitable, timeout)

        async def hold():
            reached.set()
            try:
                await asyncio.Event().wait()
            finally:
                awaitable.close()

        return hold()

    def broken_result(**fields):
        raise RuntimeError("result rejected")

    monkeypatch.setattr(ignite, "IgniteData", broken_result)
    monkeypatch.setattr(quick_asyncio, "wait_for", wait_for)
    start = asyncio.ensure_future(start_service.execute("b1", proxy_type=int(ProxyType.DYNAMIC)))
    await asyncio.wait_for(reached.wait(), 30)
    monkeypatch.setattr(quick_asyncio, "wait_for", quick_wait_for)
    start.cancel()
    with pytest.raises(asyncio.CancelledError):
        await start

    await asyncio.wait(list(ignite._background_tasks), timeout=60)
    assert len(process_guard.processes) == 2
    assert_nothing_left(start_service, process_guard, "b1")


class RunUntil:
    """Awaiting it runs `coroutine` in the awaiting task until `reached` is set, then leaves the
    coroutine suspended there for the test to close."""

    def __init__(self, coroutine, reached):
        self.coroutine, self.reached = coroutine, reached

    def __await__(self):
        waiting_on = self.coroutine.send(None)
        while not self.reached.is_set():
            try:
                answer = yield waiting_on
            except BaseException as raised:  # noqa: BLE001 - handed on to the coroutine
                waiting_on = self.coroutine.throw(raised)
            else:
                waiting_on = self.coroutine.send(answer)


async def test_closed_start_closes_its_proxy_session(
    ignite, start_service, standin_server, quick_asyncio, process_guard, monkeypatch
):
    """A start whose coroutine is closed (not cancelled) while suspended after the server
    opened its proxy session closes that session, as a cancelled start does."""
    reached = asyncio.Event()

    async def check_then_hold(self, runtime_browser_id, cdp_port, **kwargs):
        reached.set()
        await asyncio.Event().wait()

    monkeypatch.setattr(ignite.IgniteService, "_verify_cdp_if_needed", check_then_hold)
    start = start_service.execute("b1", proxy_type=int(ProxyType.DYNAMIC))
    await asyncio.wait_for(RunUntil(start, reached), 30)
    assert len(standin_server.sessions_opened) == 1

    start.close()

    await asyncio.wait(list(ignite._background_tasks), timeout=60)
    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert_nothing_left(start_service, process_guard, "b1")


class SetsOn(logging.Handler):
    """Sets `event` when the logger writes `message`."""

    def __init__(self, message, event):
        super().__init__()
        self.message, self.event = message, event

    def emit(self, record):
        if record.getMessage() == self.message:
            self.event.set()


async def test_start_closed_in_the_ipc_handshake_releases_the_browser(
    ignite, start_service, standin_server, quick_asyncio, process_guard, records, monkeypatch
):
    """Closed (not cancelled) while it waits for the browser's handshake, the start awaits
    nothing more: it ends at once, nothing of it is left, and the browser's lock is free for the
    next start (which gets as far as its own handshake)."""
    standin_server.modes["kernel"] = "no-ipc"
    reached = asyncio.Event()
    logger = logging.getLogger(ignite.__name__)
    watch = SetsOn("Ignite waiting for IPC connection", reached)
    logger.addHandler(watch)
    try:
        start = start_service.execute("b1", proxy_type=int(ProxyType.DYNAMIC))
        await asyncio.wait_for(RunUntil(start, reached), 30)
    finally:
        logger.removeHandler(watch)
    for _ in range(3):
        await asyncio.sleep(0)  # the handshake's host call is under way

    start.close()

    await asyncio.wait(list(ignite._background_tasks), timeout=60)
    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert_nothing_left(start_service, process_guard, "b1")
    short_ipc_wait(ignite, monkeypatch)
    again = await asyncio.wait_for(start_service.execute("b1"), 30)
    assert again.error.name == "BROWSER_IPC_TIMEOUT"


INVALID_PROXY = (
    "Invalid proxy URL: its host or port is missing or cannot be read; give a host and a port "
    "from 1 to 65535"
)
CUSTOM = int(ProxyType.CUSTOM)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"proxy_url": "http://u:s3cret@10.0.0.2:abc"}, INVALID_PROXY),
        ({"proxy_type": CUSTOM, "proxy_url": "10.0.0.2:70000"}, INVALID_PROXY),
        ({"proxy_url": "http://[10.0.0.2:80"}, INVALID_PROXY),
        # Without a host or a port the browser would start with no proxy at all.
        ({"proxy_url": "http://u:s3cret@proxy.example"}, INVALID_PROXY),
        ({"proxy_url": "socks5://:1080"}, INVALID_PROXY),
        ({"proxy_type": CUSTOM, "proxy_url": "proxy.example:"}, INVALID_PROXY),
        ({"proxy_url": "proxy.example:0"}, INVALID_PROXY),
        ({"proxy_url": 5}, "Invalid proxy_url: it must be text, not int"),
        ({"proxy_region": 7}, "Invalid proxy_region: it must be text, not int"),
        (
            {"proxy_type": CUSTOM, "proxy_url": ["x"]},
            "Invalid proxy_url: it must be text, not list",
        ),
        (
            {"proxy_type": float("inf")},
            "Invalid proxy settings: cannot convert float infinity to integer",
        ),
    ],
    ids=[
        "port_not_a_number",
        "port_out_of_range",
        "bad_host",
        "no_port",
        "no_host",
        "empty_port",
        "port_zero",
        "url_not_text",
        "region_not_text",
        "url_a_list",
        "type_not_an_int",
    ],
)
async def test_unusable_proxy_options_are_refused_up_front(
    start_service, standin_server, process_guard, records, options, message
):
    result = await start_service.execute("b1", **options)

    error = result.error
    assert (error.name, error.phase, error.message) == (
        "BROWSER_LAUNCH_FAILED",
        "validate_input",
        message,
    )
    assert error.retryable is False
    assert standin_server.requests == [] and process_guard.processes == []
    assert "b1" not in start_service._runtimes
    assert not [r for r in records() if "s3cret" in r.getMessage()]


@pytest.mark.parametrize("debug_port", [70000, "99999", 65536, "nine"])
async def test_a_debug_port_that_is_no_port_is_refused_up_front(
    start_service, standin_server, process_guard, debug_port
):
    result = await start_service.execute("b1", debug_port=debug_port)

    error = result.error
    assert (error.name, error.phase, error.retryable) == (
        "BROWSER_LAUNCH_FAILED",
        "validate_input",
        False,
    )
    assert error.message == (
        f"Invalid debug_port {debug_port!r}: give a port from 1 to 65535, or none to have one "
        "picked"
    )
    assert standin_server.requests == [] and process_guard.processes == []


async def test_launched_processes_get_no_api_key(start_service, process_guard, monkeypatch):
    """A key in the user's environment stays out of the gateway's and the browser's, which any
    process of the same user can read and which need none."""
    monkeypatch.setenv("TIDE_LOOM_API_KEY", "tl-secret-key")
    monkeypatch.setenv("TIDE_LOOM_PASSED_ON", "kept")

    started = await start_service.execute("b1", proxy_type=int(ProxyType.DYNAMIC))

    assert started.success is True, started.error
    launched = [started.data.browser_pid, started.data.gateway_pid]
    assert sorted(p.pid for p in process_guard.processes) == sorted(launched)
    for pid in launched:
        environment = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        assert b"TIDE_LOOM_PASSED_ON=kept" in environment
        assert not [v for v in environment if v.startswith(b"TIDE_LOOM_API_KEY=")]


async def test_a_running_browser_started_again_with_a_bad_proxy_is_already_running(
    start_service, standin_server
):
    started = await start_service.execute("b1")
    assert started.success is True, started.error

    again = await start_service.execute("b1", proxy_url=5)

    assert again.error.name == "ALREADY_RUNNING"


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"proxy_url": 5}, "Invalid proxy_url: it must be text, not int"),
        ({"proxy_region": ["x"]}, "Invalid proxy_region: it must be text, not list"),
        ({"proxy_url": "http://u:s3cret@10.0.0.2:abc"}, "Port could not be cast to integer value"),
        ({"proxy_type": CUSTOM, "proxy_url": "10.0.0.2:70000"}, "Port out of range 0-65535"),
    ],
    ids=["url_not_text", "region_not_text", "port_not_a_number", "port_out_of_range"],
)
async def test_the_prefetch_raises_for_an_unreadable_proxy_once_it_has_its_machine_code(
    start_service, standin_server, runtime_paths, options, message
):
    with pytest.raises(ValueError, match=message):
        await start_service.ensure_binaries("b1", **options)

    assert runtime_paths.machine_id_file.exists()
    assert standin_server.requests == []


async def test_credentials_in_browser_arguments_stay_out_of_the_log(
    start_service, standin_server, records
):
    arguments = [
        "--proxy-server=http://user:s3cret@10.0.0.2:8080",
        "--proxy-server=http://user:s3@cret@10.0.0.2:8080",
        "--proxy-server=socks5://user:s3/cret@10.0.0.2:1080",
        "--proxy-server=user:s3cret@10.0.0.2:8080",
        "--proxy-password",
        "s3cret",
        "--proxy-password=s3cret",
        "--Auth-Token=s3cret",
        "--api-key=s3cret",
        "--auth=Basic s3cret",
        "--remote-allow-origins=http://127.0.0.1:8080/a@b",
        "--mute-audio",
        7,
    ]

    result = await start_service.execute("b1", extra_browser_args=arguments)

    assert result.success is True, result.error
    assert not [r for r in records() if "cret" in r.getMessage()]
    [line] = [r.getMessage() for r in records() if "phase=merge_extra_args" in r.getMessage()]
    assert line.endswith(
        "user_extra=['--proxy-server=http://user:***@10.0.0.2:8080', "
        "'--proxy-server=http://user:***@10.0.0.2:8080', "
        "'--proxy-server=socks5://user:***@10.0.0.2:1080', "
        "'--proxy-server=user:***@10.0.0.2:8080', "
        "'--proxy-password', '***', '--proxy-password=***', '--Auth-Token=***', '--api-key=***', "
        "'--auth=***', '--remote-allow-origins=http://127.0.0.1:8080/a@b', '--mute-audio', 7]"
    )


async def test_kernel_exiting_at_once_is_not_waited_for(
    start_service, standin_server, process_guard
):
    """The whole IPC wait is not spent on a kernel that is gone: its exit ends the wait, and the
    failure says how it ended and what it wrote last."""
    standin_server.modes["kernel"] = "exit:7"

    result = await start_service.execute("b1")

    assert result.error.name == "BROWSER_IPC_TIMEOUT"
    message = result.error.message
    assert message.startswith("Browser kernel exited before its IPC handshake for b1. pid=")
    assert " exit_code=7 " in message and "mode=exit" in message
    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert_nothing_left(start_service, process_guard, "b1")


@pytest.mark.parametrize("version", [None, ""])
async def test_a_gateway_start_without_gateway_version_fails(
    start_service, standin_server, process_guard, version
):
    """The browser would be told to use the gateway's local port, which nobody would serve."""
    standin_server.start_config_overrides["gateway_version"] = version

    result = await start_service.execute("b1", proxy_type=int(ProxyType.DYNAMIC))

    assert (result.error.name, result.error.phase, result.error.message) == (
        "GATEWAY_BINARY_NOT_AVAILABLE",
        "check_gateway",
        "No gateway version in the start configuration, but the browser's proxy needs the gateway",
    )
    assert process_guard.processes == []
    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert_nothing_left(start_service, process_guard, "b1")


async def test_an_ipc_path_in_use_is_named(ignite, start_service, process_guard, monkeypatch):
    taken = []

    class TakenPathClient(BrowserIpcClient):
        async def start_server(self):
            # Something that is no socket already sits where the listener goes.
            Path(self.endpoint).parent.mkdir(parents=True, exist_ok=True)
            Path(self.endpoint).write_text("not a socket")
            taken.append(self.endpoint)
            await super().start_server()

    monkeypatch.setattr(ignite, "BrowserIpcClient", TakenPathClient)

    try:
        result = await start_service.execute("b1")

        assert result.error.name == "BROWSER_LAUNCH_FAILED"
        assert result.error.message == (
            f"[Errno 98] IPC endpoint {taken[0]}: Address already in use"
        )
        assert Path(taken[0]).read_text() == "not a socket"
        assert_nothing_left(start_service, process_guard, "b1")
    finally:
        for path in taken:
            Path(path).unlink(missing_ok=True)
