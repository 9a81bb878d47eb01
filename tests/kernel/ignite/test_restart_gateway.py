"""The gateway restart step by step, on recording stand-ins for the server client, the resolver,
the launcher, the record store and the kill: what it sends, traces and logs, each failure and
what it leaves of the running browser's entry and record."""

import inspect
import logging
import signal

import pytest
from support.builders import gateway_payload
from support.processes import serving_process, sleeping_process, started_processes
from support.recorders import traces
from tide_loom_kernel.application import stop_browser
from tide_loom_kernel.domain.enums import BrowserStatus
from tide_loom_kernel.domain.models import (
    GatewayLaunchPayload,
    GatewayProxyInfo,
    RuntimeRecord,
    StartConfigResponse,
)
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time

RUNTIME_ID = "local-1"
OLD_PID, NEW_PID = 4101, 4202
ANSWER_VERSION, RECORD_VERSION = "4.2.0", "4.1.0"
INSTALLED = {ANSWER_VERSION: "/bin/gw-4.2.0", RECORD_VERSION: "/bin/gw-4.1.0"}
NOT_RUNNING = f"Browser {RUNTIME_ID} is not running"
NO_PAYLOAD = "start-config returned no gateway payload"
SOCKS_UPSTREAM = GatewayProxyInfo(proxy_type="socks5", address="10.0.0.9", port=1080)


class Process:
    def __init__(self, pid, returncode=None, kill_error=None):
        self.pid, self.returncode, self.kill_error = pid, returncode, kill_error
        self.kills = 0

    def kill(self):
        self.kills += 1
        if self.kill_error is not None:
            raise self.kill_error
        self.returncode = -9

    async def wait(self):
        return self.returncode


class Server:
    """The kernel server client: answers, or raises, and records every call."""

    def __init__(self):
        self.calls = []
        self.answer = StartConfigResponse(
            success=True,
            session_id=77,
            gateway_version=ANSWER_VERSION,
            encrypted_gateway_payload="fresh-payload",
        )
        self.gateway_config = {
            "encrypted_gateway_payload": "gw-payload",
            "gateway_version": "4.2.0",
        }
        self.error = None

    async def start_config(self, request):
        self.calls.append(("start_config", request))
        if self.error is not None:
            raise self.error
        return self.answer

    async def fetch_gateway_config(self, payload):
        self.calls.append(("fetch_gateway_config", payload))
        if self.error is not None:
            raise self.error
        return self.gateway_config

    async def close_proxy_session(self, session_id):
        self.calls.append(("close_proxy_session", session_id))

    def closed(self):
        return [args for name, args in self.calls if name == "close_proxy_session"]


class Resolver:
    def __init__(self):
        self.asked, self.installed = [], dict(INSTALLED)

    def resolve_gateway(self, version):
        self.asked.append(version)
        return self.installed.get(version)


class Launcher:
    def __init__(self):
        self.calls, self.exit_code, self.error, self.launched = [], None, None, []

    async def launch(self, path, payload, *, log_dir, log_name):
        self.calls.append((path, payload, log_dir, log_name))
        if self.error is not None:
            raise self.error
        self.launched.append(Process(NEW_PID, self.exit_code))
        return self.launched[-1]


class Store:
    def __init__(self):
        self.written, self.error = [], None

    def write(self, record):
        if self.error is not None:
            raise self.error
        self.written.append(record.model_copy())


class Kills:
    """Stands in for stop_browser._kill_process."""

    def __init__(self):
        self.pids, self.error = [], None

    async def __call__(self, pid):
        self.pids.append(pid)
        if self.error is not None:
            raise self.error
        return True


class Rig:
    def __init__(self, service, server, resolver, launcher, store, kills, clock):
        self.service, self.server, self.resolver = service, server, resolver
        self.launcher, self.store, self.kills, self.clock = launcher, store, kills, clock
        self.old_process = Process(OLD_PID)
        self.payload = gateway_payload(web_port=4300)
        self.record = RuntimeRecord(
            browser_id=RUNTIME_ID, gateway_pid=OLD_PID, gateway_version=RECORD_VERSION
        )
        self.entry = {
            "state": BrowserStatus.RUNNING,
            "record": self.record,
            "gateway_launch_payload": self.payload.model_dump(),
            "gateway_process": self.old_process,
            "server_browser_id": "srv-1",
        }
        service._runtimes[RUNTIME_ID] = self.entry

    def use_payload(self, payload):
        self.payload = payload
        self.entry["gateway_launch_payload"] = payload.model_dump()

    async def restart(self, browser_id=RUNTIME_ID):
        return await self.service.restart_gateway(browser_id)

    def server_calls(self):
        return [name for name, _ in self.server.calls if name != "close_proxy_session"]

    def assert_untouched(self):
        """The old gateway runs on and the entry and record still name it."""
        assert self.kills.pids == [] and self.old_process.kills == 0
        assert self.launcher.calls == [] and self.store.written == []
        assert self.record.gateway_pid == OLD_PID
        assert self.entry["gateway_process"] is self.old_process


@pytest.fixture
def rig(ignite, runtime_paths, quick_asyncio, monkeypatch):
    server, resolver, launcher, store, kills = Server(), Resolver(), Launcher(), Store(), Kills()
    service = ignite.IgniteService(
        runtime_paths,
        object(),
        store,
        BrowserLockManager(),
        resolver,
        IpcConnectionPool(),
        server,
        {},
        {"machine_code": "mc-1"},
    )
    service._gateway_launcher = launcher
    monkeypatch.setattr(stop_browser, "_kill_process", kills)
    return Rig(service, server, resolver, launcher, store, kills, quick_asyncio)


def assert_failure(result, name, phase, message, retryable=False):
    assert (result.success, result.data) == (False, None)
    error = result.error
    assert (error.name, error.phase, error.message) == (name, phase, message)
    assert (error.retryable, error.next_action, error.details) == (retryable, None, None)
    assert isinstance(result.meta.timestamp_ms, int) and result.meta.duration_ms is None


def test_restart_gateway_is_the_last_method_of_the_service(ignite):
    method = ignite.IgniteService.restart_gateway
    methods = [n for n in vars(ignite.IgniteService) if not n.startswith("__") or n == "__init__"]
    assert methods[-1] == "restart_gateway"
    assert inspect.iscoroutinefunction(method)
    assert str(inspect.signature(method)) == (
        "(self, browser_id: 'str') -> 'OperationResult[RestartGatewayData]'"
    )


async def test_restart_through_the_start_configuration(ignite, rig, runtime_paths, records):
    result = await rig.restart()

    assert result.success is True and result.error is None
    assert (result.data.gateway_pid, result.data.session_id) == (NEW_PID, 77)
    assert result.meta.duration_ms is None

    [(name, request)] = rig.server.calls
    assert name == "start_config"
    assert request.model_fields_set == {
        "browser_id",
        "machine_code",
        "os_type",
        "os_arch",
        "os_version",
        "client_runtime_version",
        "user_data_path",
        "raw",
        "proxy",
        "gateway_runtime_offer",
    }
    assert (request.browser_id, request.machine_code) == ("srv-1", "mc-1")
    assert request.user_data_path == str(runtime_paths.browser_profile_dir(RUNTIME_ID))
    assert request.raw.run_type == 2
    assert request.proxy == {
        "scheme": "socks5",
        "host": "127.0.0.1",
        "port": 4100,
        "password": "p",
        "user_name": "u",
    }
    assert request.gateway_runtime_offer == rig.payload

    # Old gateway ended by its handle alone, then the new one from the answer's version.
    assert rig.kills.pids == [] and rig.old_process.kills == 1
    assert rig.resolver.asked == [ANSWER_VERSION]
    assert rig.launcher.calls == [
        ("/bin/gw-4.2.0", "fresh-payload", runtime_paths.root / "logs", RUNTIME_ID)
    ]
    assert rig.clock.sleeps == [0.5]
    assert rig.record.gateway_pid == NEW_PID
    assert rig.entry["gateway_process"].pid == NEW_PID
    # The record names no gateway before the new one is launched.
    assert [r.gateway_pid for r in rig.store.written] == [None, NEW_PID]
    assert rig.entry["state"] == BrowserStatus.RUNNING
    assert rig.server.closed() == []
    assert traces(records(), "restart_gateway phase=") == [
        f"restart_gateway phase=start_config browser_id={RUNTIME_ID}",
        f"restart_gateway phase=kill_old browser_id={RUNTIME_ID} pid={OLD_PID}",
        f"restart_gateway phase=launch browser_id={RUNTIME_ID} version={ANSWER_VERSION}",
        f"restart_gateway phase=done browser_id={RUNTIME_ID} new_pid={NEW_PID} new_session_id=77",
    ]
    assert {r.levelno for r in records()} == {logging.INFO}


async def test_runtime_started_under_the_server_id_is_asked_for_by_it(rig):
    del rig.entry["server_browser_id"]
    assert (await rig.restart()).success is True
    assert rig.server.calls[0][1].browser_id == RUNTIME_ID


@pytest.mark.parametrize(
    ("entry", "name", "message"),
    [
        (None, "RUNTIME_NOT_FOUND", f"No runtime for browser {RUNTIME_ID}"),
        ({}, "RUNTIME_NOT_FOUND", f"No runtime for browser {RUNTIME_ID}"),
        ({"state": BrowserStatus.STARTING}, "RUNTIME_NOT_FOUND", NOT_RUNNING),
        ({"state": BrowserStatus.STARTING, "record": "kept"}, "RUNTIME_NOT_FOUND", NOT_RUNNING),
        ({"state": BrowserStatus.RUNNING}, "RUNTIME_NOT_FOUND", NOT_RUNNING),
        (
            {"gateway_launch_payload": None},
            "GATEWAY_LAUNCH_FAILED",
            "No gateway_launch_payload in runtime - browser may not use a proxy",
        ),
        (
            {"gateway_launch_payload": {}},
            "GATEWAY_LAUNCH_FAILED",
            "No gateway_launch_payload in runtime - browser may not use a proxy",
        ),
    ],
    ids=[
        "no_entry",
        "empty_entry",
        "starting",
        "record_but_starting",
        "running_without_record",
        "payload_none",
        "payload_empty",
    ],
)
async def test_runtime_lookup_failures(rig, records, entry, name, message):
    if entry is None:
        del rig.service._runtimes[RUNTIME_ID]
    elif "gateway_launch_payload" in entry:
        rig.entry.update(entry)
    else:
        rig.service._runtimes[RUNTIME_ID] = {
            k: (rig.record if v == "kept" else v) for k, v in entry.items()
        }

    result = await rig.restart()

    assert_failure(result, name, "launch_gateway", message)
    assert rig.server.calls == []
    assert records() == []
    rig.assert_untouched()


@pytest.mark.parametrize(
    ("configured", "service_code", "sent"),
    [("mc-1", "mc-service", "mc-1"), ("", "mc-service", "mc-service"), ("", "", None)],
    ids=["configured", "from_service", "service_without_code"],
)
async def test_machine_code(rig, machine_codes, configured, service_code, sent):
    rig.service._config["machine_code"] = configured
    codes = rig.service._machine_code_service = machine_codes(service_code)

    if sent is None:
        with pytest.raises(RuntimeError, match="Failed to obtain machine code"):
            await rig.restart()
        assert rig.server.calls == []
        rig.assert_untouched()
    else:
        assert (await rig.restart()).success is True
        assert rig.server.calls[0][1].machine_code == sent
    assert codes.calls == (0 if configured else 1)


async def test_no_machine_code_and_no_service(rig):
    rig.service._config.pop("machine_code")
    with pytest.raises(RuntimeError, match="^Failed to obtain machine code from machine code"):
        await rig.restart()
    assert rig.server.calls == []


@pytest.mark.parametrize("text", ["server unreachable", ""])
@pytest.mark.parametrize("road", ["start_config", "gateway_config"])
async def test_server_call_raising(rig, records, road, text):
    if road == "gateway_config":
        rig.use_payload(gateway_payload(inbound_type="http", proxy_infos=[SOCKS_UPSTREAM]))
    rig.server.error = ConnectionError(text)

    result = await rig.restart()

    assert_failure(
        result, "START_CONFIG_REQUEST_FAILED", "fetch_start_config", text, retryable=True
    )
    [error_log] = [r for r in records() if r.levelno == logging.ERROR]
    assert error_log.getMessage() == f"restart_gateway {road} failed"
    assert error_log.browser_id == RUNTIME_ID
    assert error_log.exc_info[1] is rig.server.error
    assert traces(records(), "restart_gateway phase=") == [
        f"restart_gateway phase={road} browser_id={RUNTIME_ID}"
    ]
    rig.assert_untouched()


@pytest.mark.parametrize(
    ("answer", "message"),
    [
        ({"success": False, "error_message": "plan expired"}, "plan expired"),
        ({"success": False, "encrypted_gateway_payload": "p"}, NO_PAYLOAD),
        ({"success": True, "encrypted_gateway_payload": ""}, NO_PAYLOAD),
        ({"success": True, "error_message": "no gateway for you"}, "no gateway for you"),
    ],
    ids=["refused", "refused_with_payload", "empty_payload", "no_payload_with_message"],
)
async def test_answer_without_gateway_payload(rig, records, answer, message):
    rig.server.answer = StartConfigResponse(session_id=78, **answer)

    result = await rig.restart()

    assert_failure(
        result, "START_CONFIG_REQUEST_FAILED", "fetch_start_config", message, retryable=True
    )
    # The session the answer opened is not left open.
    assert rig.server.closed() == [78]
    assert not [r for r in records() if r.levelno >= logging.WARNING]
    rig.assert_untouched()


@pytest.mark.parametrize(
    ("payload", "standalone"),
    [
        (gateway_payload(inbound_type="http", proxy_infos=[SOCKS_UPSTREAM]), True),
        (gateway_payload(inbound_type="socks5", proxy_infos=[SOCKS_UPSTREAM]), False),
        (gateway_payload(inbound_type="http"), False),
    ],
    ids=["http_with_upstream", "socks5_inbound", "http_direct_only"],
)
async def test_road_choice(rig, payload, standalone):
    rig.use_payload(payload)
    assert (await rig.restart()).success is True
    [(name, sent)] = rig.server.calls
    assert name == ("fetch_gateway_config" if standalone else "start_config")
    if standalone:
        assert isinstance(sent, GatewayLaunchPayload) and sent == payload


@pytest.mark.parametrize(
    ("config", "payload", "version"),
    [
        ({"encryptedGatewayPayload": "camel", "gatewayVersion": "4.2.0"}, "camel", "4.2.0"),
        (
            {
                "encrypted_gateway_payload": "snake",
                "encryptedGatewayPayload": "camel",
                "gateway_version": "4.2.0",
                "gatewayVersion": "9",
            },
            "snake",
            "4.2.0",
        ),
        (
            {"encrypted_gateway_payload": "", "encryptedGatewayPayload": "camel"},
            "camel",
            RECORD_VERSION,
        ),
        ({"encrypted_gateway_payload": "snake", "gateway_version": ""}, "snake", RECORD_VERSION),
    ],
    ids=["camel_only", "snake_wins", "empty_snake_yields", "record_version"],
)
async def test_standalone_gateway_configuration(rig, records, config, payload, version):
    rig.use_payload(gateway_payload(inbound_type="http", proxy_infos=[SOCKS_UPSTREAM]))
    rig.server.gateway_config = config

    result = await rig.restart()

    assert result.success is True
    assert result.data.session_id is None
    assert rig.launcher.calls[0][:2] == (INSTALLED[version], payload)
    assert traces(records(), "restart_gateway phase=")[0] == (
        f"restart_gateway phase=gateway_config browser_id={RUNTIME_ID}"
    )
    assert traces(records(), "restart_gateway phase=")[-1].endswith(" new_session_id=None")


async def test_standalone_gateway_configuration_without_payload(rig):
    rig.use_payload(gateway_payload(inbound_type="http", proxy_infos=[SOCKS_UPSTREAM]))
    rig.server.gateway_config = {"gateway_version": "4.2.0"}

    result = await rig.restart()

    assert_failure(
        result, "START_CONFIG_REQUEST_FAILED", "fetch_start_config", NO_PAYLOAD, retryable=True
    )
    rig.assert_untouched()


@pytest.mark.parametrize(
    ("answer_version", "record_version", "installed", "asked", "message_version"),
    [
        (None, None, INSTALLED, [], "None"),
        ("", "", INSTALLED, [], ""),
        ("7.0.0", RECORD_VERSION, INSTALLED, ["7.0.0"], "7.0.0"),
        (ANSWER_VERSION, RECORD_VERSION, {ANSWER_VERSION: ""}, [ANSWER_VERSION], ANSWER_VERSION),
    ],
    ids=["no_version", "empty_versions", "not_installed", "resolver_gives_empty"],
)
async def test_no_gateway_binary_leaves_the_old_gateway_running(
    rig, records, answer_version, record_version, installed, asked, message_version
):
    rig.server.answer.gateway_version = answer_version
    rig.record.gateway_version = record_version
    rig.resolver.installed = installed

    result = await rig.restart()

    assert_failure(
        result,
        "GATEWAY_BINARY_NOT_AVAILABLE",
        "check_gateway",
        f"Gateway binary not found for version {message_version}",
    )
    assert rig.resolver.asked == asked
    assert rig.server.closed() == [77]
    rig.assert_untouched()
    assert traces(records(), "restart_gateway phase=") == [
        f"restart_gateway phase=start_config browser_id={RUNTIME_ID}"
    ]


async def test_answer_without_version_uses_the_record_s(rig, records):
    rig.server.answer.gateway_version = ""
    assert (await rig.restart()).success is True
    assert rig.resolver.asked == [RECORD_VERSION]
    assert f"version={RECORD_VERSION}" in traces(records(), "restart_gateway phase=launch")[0]


@pytest.mark.parametrize(
    ("record_pid", "process", "pid_kills", "process_kills"),
    [
        (None, Process(OLD_PID), [], 1),
        (0, Process(OLD_PID), [], 1),
        (OLD_PID, "missing", [], 0),
        (OLD_PID, None, [], 0),
        (OLD_PID, Process(OLD_PID, returncode=0), [], 0),
        (OLD_PID, Process(OLD_PID, kill_error=ProcessLookupError()), [], 1),
    ],
    ids=["no_pid", "pid_zero", "no_process_key", "process_none", "exited", "already_gone"],
)
async def test_ending_the_old_gateway(rig, records, record_pid, process, pid_kills, process_kills):
    """Through the handle, while it shows the gateway running; a pid without a handle is ended
    only once proven to be the gateway (these numbers name no such process)."""
    rig.record.gateway_pid = record_pid
    if process == "missing":
        del rig.entry["gateway_process"]
    else:
        rig.entry["gateway_process"] = process

    assert (await rig.restart()).success is True

    assert rig.kills.pids == pid_kills
    if isinstance(process, Process):
        assert process.kills == process_kills
    kill_traces = traces(records(), "restart_gateway phase=kill_old")
    assert len(kill_traces) == (1 if record_pid else 0)
    assert rig.record.gateway_pid == NEW_PID


@pytest.mark.parametrize(
    ("arguments", "serves", "started", "ended"),
    [
        ((), False, "its own", True),
        (("--log-name", RUNTIME_ID), False, "another", False),
        (("--log-name", RUNTIME_ID), True, None, True),
        (("--log-name", RUNTIME_ID), False, None, False),
        (("restart", RUNTIME_ID), False, None, False),
    ],
    ids=[
        "the-gateway",
        "a-bystander",
        "no-start-time-serving-its-endpoint",
        "no-start-time-log-name",
        "no-start-time-plain-word",
    ],
)
async def test_an_old_gateway_without_handle_is_ended_only_once_proven(
    rig, socket_dir, arguments, serves, started, ended
):
    """An entry without a process handle: the record's pid is ended only while its start time
    (an earlier build's record without one: the socket it serves at its start's IPC endpoint)
    shows it is the gateway the start launched, and through the pid descriptor its proof holds
    (so never by a number that passed on meanwhile), not by the host's kill. Its log name is
    every run's of the browser: no proof."""
    del rig.entry["gateway_process"]
    rig.record.gateway_ipc_endpoint = str(socket_dir / "gw.sock")
    with started_processes() as started_list:
        if serves:
            holder = serving_process(started_list, rig.record.gateway_ipc_endpoint, *arguments)
        else:
            holder = sleeping_process(started_list, *arguments)
        rig.record.gateway_pid = holder.pid
        rig.record.gateway_started = (
            process_start_time(holder.pid) if started == "its own" else started
        )

        assert (await rig.restart()).success is True

        assert rig.kills.pids == []
        if ended:
            assert holder.wait(timeout=60) == -signal.SIGTERM
        else:
            assert holder.poll() is None
    assert rig.record.gateway_pid == NEW_PID


def assert_without_gateway(rig):
    """The old gateway was ended and no new one stands: nothing names a gateway."""
    assert rig.record.gateway_pid is None
    assert rig.entry["gateway_process"] is None
    assert rig.store.written[-1].gateway_pid is None


async def test_new_gateway_exiting_at_once(rig, records):
    rig.launcher.exit_code = 1

    result = await rig.restart()

    assert_failure(
        result, "GATEWAY_LAUNCH_FAILED", "launch_gateway", "Gateway crashed immediately (exit=1)"
    )
    assert rig.server.closed() == [77]
    assert rig.kills.pids == []
    assert_without_gateway(rig)
    # The old one forgotten once ended, the new one named as soon as it ran, then forgotten.
    assert [r.gateway_pid for r in rig.store.written] == [None, NEW_PID, None, None]
    assert not [r for r in records() if r.levelno >= logging.WARNING]


@pytest.mark.parametrize("where", ["launch", "write"])
async def test_exception_after_the_old_gateway_is_touched(rig, where):
    error = RuntimeError(f"{where} broke")
    if where == "launch":
        rig.launcher.error = error
    else:
        rig.store.error = error

    with pytest.raises(RuntimeError) as raised:
        await rig.restart()

    assert raised.value is error
    assert rig.server.closed() == [77]
    # The old gateway ended by its handle, and no stale pid stays in memory; the store holds
    # it too unless it cannot be written (then no new gateway is launched either).
    assert rig.old_process.returncode is not None
    assert rig.record.gateway_pid is None
    assert rig.entry["gateway_process"] is None
    if where != "write":
        assert rig.store.written[-1].gateway_pid is None
    assert rig.launcher.launched == []


async def test_old_gateway_that_cannot_be_killed_stays_named(rig, records):
    """A gateway that may still run keeps its pid and handle in the record and entry, so a later
    stop can end it."""
    error = RuntimeError("kill broke")
    rig.old_process.kill_error = error

    with pytest.raises(RuntimeError) as raised:
        await rig.restart()

    assert raised.value is error
    assert rig.server.closed() == [77]
    assert rig.record.gateway_pid == OLD_PID
    assert rig.entry["gateway_process"] is rig.old_process
    assert rig.store.written == []
    [warning] = [r for r in records() if r.levelno == logging.WARNING]
    assert "old gateway could not be ended" in warning.getMessage()


async def test_lock_manager_raising_timeout_when_asked(rig):
    class RefusingLocks:
        def acquire(self, browser_id, timeout=10.0):
            raise TimeoutError("lock table busy")

    rig.service._lock_manager = RefusingLocks()

    result = await rig.restart()

    assert_failure(
        result,
        "LOCK_ACQUIRE_TIMEOUT",
        "acquire_lock",
        f"Failed to acquire lock for {RUNTIME_ID}",
        retryable=True,
    )
    rig.assert_untouched()


async def test_answer_without_session(rig, records):
    rig.server.answer.session_id = None
    result = await rig.restart()
    assert (result.success, result.data.session_id) == (True, None)
    assert traces(records(), "restart_gateway phase=")[-1].endswith(" new_session_id=None")


LONG_TEXT = "plan expired; " + "x" * 50_000
CUT_TEXT = LONG_TEXT[:2000] + "\u2026 [cut 48014 characters]"


@pytest.mark.parametrize("road", ["start_config", "gateway_config"])
async def test_long_exception_text_is_cut(rig, records, road):
    if road == "gateway_config":
        rig.use_payload(gateway_payload(inbound_type="http", proxy_infos=[SOCKS_UPSTREAM]))
    rig.server.error = ConnectionError(LONG_TEXT)

    result = await rig.restart()

    assert_failure(
        result, "START_CONFIG_REQUEST_FAILED", "fetch_start_config", CUT_TEXT, retryable=True
    )
    assert all(len(r.getMessage()) < 2500 for r in records())


async def test_long_refusal_and_version_are_cut(rig, records):
    rig.server.answer = StartConfigResponse(session_id=78, success=False, error_message=LONG_TEXT)
    refused = await rig.restart()
    assert refused.error.message == CUT_TEXT

    rig.server.answer = StartConfigResponse(
        success=True, session_id=79, encrypted_gateway_payload="p", gateway_version="9" * 50_000
    )
    invalid = await rig.restart()
    full = "Invalid gateway version in start configuration: " + repr("9" * 50_000)
    assert invalid.error.message == full[:2000] + f"\u2026 [cut {len(full) - 2000} characters]"
    assert rig.server.closed() == [78, 79]
    assert all(len(r.getMessage()) < 2500 for r in records())


@pytest.mark.parametrize("version", ["..", "a/b", "9" * 201])
async def test_a_version_that_is_no_plain_name_leaves_the_old_gateway_running(rig, version):
    rig.server.answer.gateway_version = version

    result = await rig.restart()

    assert_failure(
        result,
        "START_CONFIG_REQUEST_FAILED",
        "fetch_start_config",
        f"Invalid gateway version in start configuration: {version!r}",
    )
    assert rig.resolver.asked == []
    assert rig.server.closed() == [77]
    rig.assert_untouched()
