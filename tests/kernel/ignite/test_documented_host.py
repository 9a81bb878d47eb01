"""ignite in a host that offers exactly the calls the start service is documented to make, and
nothing of our stand-in's extras: the start (connected, IPC time-out, kernel exit), the binary
prefetch and the gateway restart run on fake host modules that hold only the documented names,
with only the documented methods and arguments. A call of anything else fails here as it would
in the product's host.

The data models, enums and result records are the stand-in's own: they are data with the
documented constructors, attributes and dumps. The error codes and phases hold only their
documented members, so a strict read of another fails here as on the product's host.
"""

import asyncio
import contextlib
import dataclasses
import itertools
import signal
import subprocess
import time

import pydantic
import pytest
from support.documented_host import documented_enum, documented_model, hosted_by
from support.other_user import OTHER_UID, needs_other_user
from support.polling import eventually
from support.processes import is_served, serving_command, sleeping_process, started_processes
from tide_loom_kernel.domain import enums, models, result
from tide_loom_kernel.infrastructure.runtime.process_util import process_arguments

MODULE = "tide_loom_kernel.application.ignite"
KERNEL, GATEWAY = "130.0.1", "4.2.0"
DYNAMIC = int(enums.ProxyType.DYNAMIC)


class Host:
    """What the fake host holds, and the calls of interest in order (`events`)."""

    def __init__(self, root):
        self.root = root
        self.events = []
        self.kernel = "connects"  # or "times out", "exits"
        # A real program run as the kernel (it connects), whose command line is its own.
        self.kernel_argv = None
        # Whether gateways are real processes that serve their IPC endpoint, as a gateway does,
        # and whether their command lines name their log (they may carry nothing of the run).
        self.real_gateways = False
        self.gateway_names_its_log = True
        self.ipc_dir = root / "ipc"
        # A gateway's IPC endpoint: a socket's path in `ipc_dir`, or an abstract name (spelt
        # with a leading NUL, or with "@"); the host's choice, which the start passes on.
        self.gateway_endpoint_form = "path"
        self.gateway_endpoints = []
        self.installed = {("kernel", KERNEL), ("gateway", GATEWAY)}
        self.records = {}
        self.processes = []
        self.debug_ports = []
        self.cdp_checks = []
        self.closed_sessions = []
        self.sessions = itertools.count(501)
        self.pids = itertools.count(70001)
        self.listener = None

    def running(self, kind):
        return [p for p in self.processes if p.kind == kind and p.returncode is None]

    def modules(self):
        return {
            "tide_loom_kernel.domain.data_models": {
                name: documented_model("tide_loom_kernel.domain.data_models", name)
                for name in ("RestartGatewayData", "IgniteData")
            },
            "tide_loom_kernel.domain.enums": {
                name: documented_enum("tide_loom_kernel.domain.enums", name)
                for name in ("BrowserProfileMode", "BrowserStatus", "ProxyType", "Phase")
            },
            "tide_loom_kernel.domain.error_codes": {
                "ErrorCode": documented_enum("tide_loom_kernel.domain.error_codes", "ErrorCode")
            },
            "tide_loom_kernel.domain.models": {
                name: documented_model("tide_loom_kernel.domain.models", name)
                for name in (
                    "AdvancedConfig",
                    "AdvancedCustomConfig",
                    "GatewayInboundInfo",
                    "GatewayLaunchPayload",
                    "GatewayProxyInfo",
                    "GatewayWebServerInfo",
                    "ResolutionConfig",
                    "RuntimeRecord",
                    "StartConfigCustomProxy",
                    "StartConfigIpc",
                    "StartConfigRaw",
                    "StartConfigRequest",
                    "StartConfigResponse",
                )
            },
            "tide_loom_kernel.domain.result": {
                name: documented_model("tide_loom_kernel.domain.result", name)
                for name in ("ErrorInfo", "OperationResult", "ResultMeta")
            },
            "tide_loom_kernel.infrastructure.api.kernel_api": {"KernelApiClient": KernelApi},
            "tide_loom_kernel.infrastructure.binary.resolver": {"BinaryResolver": Resolver},
            "tide_loom_kernel.infrastructure.browser.cdp_healthcheck": {
                "CdpHealthResult": CdpHealthResult,
                "verify_cdp_health": self.verify_cdp_health,
            },
            "tide_loom_kernel.infrastructure.browser.launcher": {
                "KernelLauncher": self.kernel_launcher(),
                "kernel_process_diagnostics": diagnostics,
            },
            "tide_loom_kernel.infrastructure.gateway.launcher": {
                "GatewayLauncher": self.gateway_launcher()
            },
            "tide_loom_kernel.infrastructure.gateway.line_selector": {
                "select_gateway_lines_after_start": select_lines
            },
            "tide_loom_kernel.infrastructure.ipc.browser_ipc_client": {
                "BrowserIpcClient": self.ipc_client()
            },
            "tide_loom_kernel.infrastructure.ipc.connection_pool": {"IpcConnectionPool": Pool},
            "tide_loom_kernel.infrastructure.ipc.endpoint_factory": {
                "IpcEndpointFactory": self.endpoint_factory()
            },
            "tide_loom_kernel.infrastructure.runtime.browser_lock": {"BrowserLockManager": Locks},
            "tide_loom_kernel.infrastructure.runtime.dir_manager": {"DirManager": DirManager},
            "tide_loom_kernel.infrastructure.runtime.paths": {"RuntimePaths": Paths},
            "tide_loom_kernel.infrastructure.runtime.runtime_record_store": {
                "RuntimeRecordStore": RecordStore
            },
            "tide_loom_kernel.perf": {"log_perf": log_perf},
            # Imported inside functions.
            "tide_loom_cli": {"__version__": "1.2.3"},
            "tide_loom_cli.command_daemon.downloads": {
                "ensure_download_task_installed": self.daemon_install
            },
            "tide_loom_kernel.infrastructure.runtime.process_util": {"pid_exists": self.pid_exists},
            "tide_loom_kernel.infrastructure.runtime.platform_env": {
                "detect_os": lambda: "linux",
                "detect_arch": lambda: "x64",
                "current_os_version": lambda: "6.1",
            },
            "tide_loom_kernel.application.install_binary": {
                "InstallBinaryService": self.installer(),
                "ProgressTracker": Tracker,
            },
            "tide_loom_kernel.application.kernel_integrity": {
                "verify_kernel_integrity": lambda kernel_dir: (True, []),
                "clear_integrity_marker": lambda kernel_dir: None,
            },
            "tide_loom_kernel.application.stop_browser": {"_kill_process": self.kill_process},
        }

    # Processes.

    def process(self, kind):
        host = self

        class Process:
            def __init__(self):
                self.kind, self.pid, self.returncode = kind, next(host.pids), None
                self._ended = asyncio.Event()

            def kill(self):
                host.events.append(f"kill {self.kind}")
                self.end(-9)

            def end(self, code):
                if self.returncode is None:
                    self.returncode = code
                    self._ended.set()

            async def wait(self):
                await self._ended.wait()
                return self.returncode

        process = Process()
        self.processes.append(process)
        return process

    def pid_exists(self, pid):
        return any(p.pid == pid and p.returncode is None for p in self.processes)

    async def kill_process(self, pid):
        for process in self.processes:
            if process.pid == pid:
                self.events.append(f"kill_process {process.kind}")
                process.end(-15)

    async def serving_gateway(self, log_dir, log_name):
        """A real gateway: it serves the endpoint its start named last (the encrypted payload
        carries it), its command line the log's folder and name."""
        endpoint = self.gateway_endpoints[-1]
        arguments = []
        if self.gateway_names_its_log:
            arguments = ["--log-dir", str(log_dir), "--log-name", log_name]
        command, env = serving_command(endpoint, *arguments)
        gateway = await asyncio.create_subprocess_exec(*command, env=env)
        gateway.kind = "gateway"
        self.processes.append(gateway)
        await eventually(lambda: is_served(endpoint))
        return gateway

    def kernel_launcher(self):
        host = self

        class KernelLauncher:
            def __init__(self, paths):
                self._paths = paths

            def write_initjson(self, runtime_id, content, target_dir=None):
                target_dir.mkdir(parents=True, exist_ok=True)
                (target_dir / "init.json").write_text(content)

            async def launch(
                self, kernel_path, runtime_id, *, encrypted_store_path, debug_port, extra_args
            ):
                host.debug_ports.append(debug_port)
                loop = asyncio.get_running_loop()
                if host.kernel_argv is not None:
                    kernel = await asyncio.create_subprocess_exec(*host.kernel_argv)
                    kernel.kind = "kernel"
                    host.processes.append(kernel)
                    loop.call_soon(host.listener.connected.set)
                    return kernel
                kernel = host.process("kernel")
                if host.kernel == "connects":
                    loop.call_soon(host.listener.connected.set)
                elif host.kernel == "exits":
                    loop.call_later(0.01, kernel.end, 7)
                return kernel

        return KernelLauncher

    def gateway_launcher(self):
        host = self

        class GatewayLauncher:
            async def launch(self, gateway_path, encrypted_payload, *, log_dir, log_name):
                stored = host.records.get("b1")
                host.events.append(f"launch gateway, recorded {stored and stored.gateway_pid}")
                if host.real_gateways:
                    return await host.serving_gateway(log_dir, log_name)
                return host.process("gateway")

        return GatewayLauncher

    # IPC.

    def ipc_client(self):
        host = self

        class BrowserIpcClient:
            def __init__(self, endpoint):
                self.endpoint = endpoint
                self.connected = asyncio.Event()

            async def start_server(self):
                host.listener = self

            async def accept_connection(self, timeout=30.0):
                if host.kernel == "times out":
                    raise TimeoutError
                try:
                    await asyncio.wait_for(self.connected.wait(), timeout)
                except asyncio.CancelledError:
                    host.events.append("accept cancelled")
                    raise

            async def close(self):
                host.events.append("close listener")

            async def start_monitoring(self, callback):
                pass

        return BrowserIpcClient

    def endpoint_factory(self):
        host = self

        class IpcEndpointFactory:
            @staticmethod
            def get_ipc_type():
                return "unix_socket"

            @staticmethod
            def create_start_config_listener_name(identity, nonce):
                return f"listener-{identity}-{nonce}"

            @staticmethod
            def create_start_config_from_client_name(identity):
                return f"from-client-{identity}"

            @staticmethod
            def resolve_listener_endpoint(listener_name):
                return str(host.ipc_dir / f"{listener_name}.sock")

            @staticmethod
            def create_gateway_endpoint_name(browser_id, nonce):
                name = f"gw-{browser_id}-{nonce}"
                # Abstract names are shared by the whole machine: the test's folder keeps them
                # apart from other runs'.
                host.gateway_endpoints.append({
                    "path": str(host.ipc_dir / f"{name}.sock"),
                    "abstract": f"\0{host.ipc_dir.name}-{name}",
                    "at-sign": f"@{host.ipc_dir.name}-{name}",
                }[host.gateway_endpoint_form])  # fmt: skip
                return host.gateway_endpoints[-1]

        return IpcEndpointFactory

    async def verify_cdp_health(self, port, timeout=30.0):
        self.cdp_checks.append((port, timeout))
        return CdpHealthResult(healthy=True, error=None)

    # Binaries.

    def daemon_install(self, *, resource_id, url, binary_type, version, root_dir, timeout_seconds):
        if binary_type != "kernel":
            return DaemonRecord(status="failed", install_status="not-installed")
        self.installed.add((binary_type, version))
        return DaemonRecord(status="success", install_status="installed")

    def installer(self):
        host = self

        class InstallBinaryService:
            def __init__(self, paths):
                self._paths = paths

            async def execute(self, url, binary_type, *, version, tracker=None):
                host.events.append(f"download {binary_type}")
                host.installed.add((binary_type, version))
                return result.OperationResult(success=True)

        return InstallBinaryService


@dataclasses.dataclass
class CdpHealthResult:
    healthy: bool
    error: str | None = None


@dataclasses.dataclass
class DaemonRecord:
    status: str
    install_status: str
    task_id: str = "task-1"
    error: str | None = None
    install_error: str | None = None


def diagnostics(process):
    return f"pid={process.pid} returncode={process.returncode}"


async def select_lines(payload, check_line_url=None, is_home_page=True):
    pass


def log_perf(logger, component, step, start, **fields):
    pass


class Tracker:
    def __init__(self, binary_types):
        self.binary_types = binary_types

    def finish(self):
        pass


class Paths:
    def __init__(self, root):
        self.root = root
        self.runtime_dir = root / "runtime"

    def browser_profile_dir(self, browser_id):
        return self.root / "browsers" / browser_id / "profile"

    def browser_base_dir(self, browser_id):
        return self.root / "browsers" / browser_id

    def kernel_dir(self, version):
        return self.root / "kernels" / version


class DirManager:
    def __init__(self, paths):
        self._paths = paths

    def ensure_browser_dirs(self, browser_id):
        self._paths.browser_profile_dir(browser_id).mkdir(parents=True, exist_ok=True)

    def cleanup_runtime_dir(self, browser_id):
        pass

    def cleanup_browser_dir(self, browser_id):
        pass


class RecordStore:
    def __init__(self, host):
        self._host = host

    def read(self, browser_id):
        record = self._host.records.get(browser_id)
        return None if record is None else record.model_copy(deep=True)

    def write(self, record):
        self._host.records[record.browser_id] = record.model_copy(deep=True)

    def delete(self, browser_id):
        self._host.records.pop(browser_id, None)


class Locks:
    def __init__(self):
        self._locks = {}

    def acquire(self, runtime_id, timeout=10.0):
        lock = self._locks.setdefault(runtime_id, asyncio.Lock())

        @contextlib.asynccontextmanager
        async def held():
            async with asyncio.timeout(timeout):
                await lock.acquire()
            try:
                yield
            finally:
                lock.release()

        return held()


class Resolver:
    def __init__(self, host):
        self._host = host

    def _resolve(self, binary_type, version):
        if (binary_type, version) not in self._host.installed:
            return None
        path = self._host.root / "bin" / f"{binary_type}-{version}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
        return path

    def resolve_kernel(self, version):
        return self._resolve("kernel", version)

    def resolve_gateway(self, version):
        return self._resolve("gateway", version)

    def resolve_relay(self, version):
        return self._resolve("relay_client", version)


class Pool:
    def __init__(self):
        self.clients = {}

    def register(self, runtime_id, role, client):
        self.clients.setdefault(runtime_id, {})[role] = client

    def remove_all(self, runtime_id):
        self.clients.pop(runtime_id, None)


class KernelApi:
    def __init__(self, host):
        self._host = host

    async def start_config(self, request):
        return models.StartConfigResponse(
            success=True,
            session_id=next(self._host.sessions),
            proxy_type=request.proxy_type,
            kernel_version=KERNEL,
            kernel_download_url="https://downloads.example/kernel",
            gateway_version=GATEWAY,
            gateway_download_url="https://downloads.example/gateway",
            encrypted_user_data_path="opaque-store",
            encrypted_initjson="opaque-init",
            encrypted_gateway_payload="opaque-gateway",
        )

    async def fetch_gateway_config(self, payload):
        return {"encrypted_gateway_payload": "opaque-gateway"}

    async def close_proxy_session(self, session_id):
        self._host.closed_sessions.append(session_id)


class MachineCodes:
    async def get_or_create(self):
        return "mc-parts"


@pytest.fixture
def host(tmp_path):
    return Host(tmp_path / "root")


def new_service(ignite, host):
    paths = Paths(host.root)
    return ignite.IgniteService(
        paths,
        DirManager(paths),
        RecordStore(host),
        Locks(),
        Resolver(host),
        Pool(),
        KernelApi(host),
        {},
        {},
        MachineCodes(),
    )


@pytest.fixture
def hosted(host, fast_clock):
    """(the module loaded in the fake host, a service built of the fake collaborators)."""
    with hosted_by(MODULE, host.modules()) as ignite:
        fast_clock(ignite)
        yield ignite, new_service(ignite, host)


@pytest.fixture
async def real_kernels(host):
    """Runs the host's kernels as `argv` (set it in the test), and its gateways where
    `real_gateways` says so; each is killed at the end."""
    yield host
    for process in host.processes:
        if isinstance(process, asyncio.subprocess.Process) and process.returncode is None:
            process.kill()
            await process.wait()


async def test_a_start_runs(host, hosted):
    ignite, service = hosted
    started = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")

    assert started.success is True, started.error
    data = started.data
    [gateway] = host.running("gateway")
    [kernel] = host.running("kernel")
    assert (data.browser_pid, data.gateway_pid) == (kernel.pid, gateway.pid)
    # Without the host's extras the browser is handed a port picked free, which is checked.
    [port] = host.debug_ports
    assert port > 0 and data.cdp_port == port and data.cdp_healthy is True
    assert host.cdp_checks == [(port, 30.0)]
    assert service._runtimes["b1"]["state"] == enums.BrowserStatus.RUNNING
    assert host.records["b1"].gateway_pid == gateway.pid
    assert host.closed_sessions == []


@pytest.mark.parametrize(
    ("kernel", "message"),
    [
        ("times out", "Browser IPC did not connect for b1. pid="),
        ("exits", "Browser kernel exited before its IPC handshake for b1. pid="),
    ],
)
async def test_a_browser_that_does_not_connect_is_undone(host, hosted, kernel, message):
    ignite, service = hosted
    host.kernel = kernel
    started = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")

    error = started.error
    assert (error.name, error.phase) == ("BROWSER_IPC_TIMEOUT", "wait_browser_ipc")
    assert error.message.startswith(message)
    # The listener first, then the browser, then the gateway.
    ended = [e for e in host.events if e in ("close listener", "kill kernel", "kill gateway")]
    assert ended == ["close listener", "kill kernel", "kill gateway"]
    if kernel == "exits":
        assert "accept cancelled" in host.events and " returncode=7" in error.message
    assert host.running("kernel") == host.running("gateway") == []
    assert host.closed_sessions == [501]
    assert "b1" not in service._runtimes and host.records == {}


async def test_the_prefetch_installs_what_is_missing(host, hosted):
    ignite, service = hosted
    host.installed = set()

    prefetched = await service.ensure_binaries("b1", proxy_type=DYNAMIC, proxy_region="de")

    assert prefetched.success is True, prefetched.error
    assert host.installed == {("kernel", KERNEL), ("gateway", GATEWAY)}
    assert host.events == ["download gateway"]
    assert host.closed_sessions == [501]


async def test_the_gateway_restarts(host, hosted):
    ignite, service = hosted
    started = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")
    assert started.success is True, started.error

    restarted = await service.restart_gateway("b1")

    assert restarted.success is True, restarted.error
    [gateway] = host.running("gateway")
    assert restarted.data.gateway_pid == gateway.pid != started.data.gateway_pid
    # Ended through its handle, and named nowhere once ended, before the new one is launched.
    assert host.events[-2:] == ["kill gateway", "launch gateway, recorded None"]
    assert host.records["b1"].gateway_pid == gateway.pid
    assert service._runtimes["b1"]["gateway_process"] is gateway


async def test_a_restart_leaves_a_process_that_took_the_old_gateway_s_pid_alone(host, hosted):
    ignite, service = hosted
    started = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")
    [old_gateway] = host.running("gateway")
    old_gateway.end(-9)
    bystander = host.process("bystander")
    bystander.pid = old_gateway.pid

    restarted = await service.restart_gateway("b1")

    assert restarted.success is True, restarted.error
    assert bystander.returncode is None
    assert not [e for e in host.events if e.startswith(("kill_process", "kill gateway"))]
    assert host.records["b1"].gateway_pid == restarted.data.gateway_pid != started.data.gateway_pid


async def test_a_start_left_by_a_dead_host_blocks_its_browser_while_its_kernel_runs(host, hosted):
    """Its record names pids that run, and nothing tells them from the processes that start
    launched, nor proves them others: while its kernel runs the start is refused as under way
    (worth retrying), and nothing is signalled. Once the kernel is gone the record goes, the
    gateway is left alone, and the start goes on."""
    ignite, service = hosted
    kernel, gateway = host.process("kernel"), host.process("gateway")
    stored = models.RuntimeRecord(
        browser_id="b1",
        state=enums.BrowserStatus.STARTING,
        browser_pid=kernel.pid,
        gateway_pid=gateway.pid,
    )
    host.records["b1"] = stored

    refused = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")

    assert (refused.error.name, refused.error.retryable) == ("ALREADY_STARTING", True)
    assert host.records["b1"] == stored
    kernel.end(0)

    started = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")

    assert started.success is True, started.error
    assert gateway.returncode is None
    assert host.records["b1"].state == enums.BrowserStatus.RUNNING
    assert not [e for e in host.events if e.startswith("kill")]


def unreadable_pid():
    """A pid no process can have (past the system's largest): /proc tells nothing of it, as of
    a process the fake host runs."""
    with open("/proc/sys/kernel/pid_max") as pid_max:
        return int(pid_max.read()) + 1


@pytest.mark.parametrize("age", [0.0, 3600.0], ids=["under-way", "older-than-a-start"])
async def test_a_start_killed_after_its_kernel_launched_names_the_way_out(host, hosted, age):
    """Its host was killed after its kernel launched: the record stays STARTING, and its kernel,
    unproven, may run for ever. The start is refused while that kernel runs (a second kernel on
    the profile would be worse), worth retrying while a start could still be under way; once the
    record is older than any start lasts, retrying cannot help: the refusal says so and names
    the kernel's pid and what to do."""
    ignite, service = hosted
    kernel, gateway = host.process("kernel"), host.process("gateway")
    kernel.pid = unreadable_pid()
    stored = models.RuntimeRecord(
        browser_id="b1",
        state=enums.BrowserStatus.STARTING,
        browser_pid=kernel.pid,
        gateway_pid=gateway.pid,
        launch_generation=int((time.time() - age) * 1000),
    )
    host.records["b1"] = stored

    refused = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")

    error = refused.error
    assert error.name == "ALREADY_STARTING"
    assert error.message.startswith("Target browser is already starting")
    if age == 0.0:
        assert (error.retryable, error.next_action, error.details) == (True, "retry", None)
    else:
        assert (error.retryable, error.next_action) == (False, None)
        assert error.details["kernel_pid"] == kernel.pid
        assert f"end process {kernel.pid} " in error.message
    assert host.records["b1"] == stored
    assert not [e for e in host.events if e.startswith("kill")]


# A kernel whose command line carries nothing of its profile folder (the launcher's choice),
# run as the service's user, or by a host that drops privileges for its browser.
NOTHING_OF_THE_PROFILE = ["sleep", "600"]
AS_OTHER_USER = ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups"]


@pytest.mark.parametrize(
    "argv",
    [
        pytest.param(NOTHING_OF_THE_PROFILE, id="its-own-command-line"),
        pytest.param(AS_OTHER_USER + NOTHING_OF_THE_PROFILE, id="another-user",
                     marks=needs_other_user),
    ],
)  # fmt: skip
async def test_a_running_browser_whose_kernel_lives_is_refused(host, hosted, real_kernels, argv):
    """Neither its command line nor its user proves a live kernel gone on a host that does not
    vouch for them: a second start, from the service that holds the kernel's handle or from a
    new one, is refused and one kernel runs."""
    ignite, service = hosted
    host.kernel_argv = argv
    started = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")
    assert started.success is True, started.error

    again = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")
    from_a_new_service = await new_service(ignite, host).execute(
        "b1", proxy_type=DYNAMIC, proxy_region="de"
    )

    for refused in (again, from_a_new_service):
        assert (refused.error.name, refused.error.message) == (
            "ALREADY_RUNNING",
            "Target browser is already running",
        )
    [kernel] = host.running("kernel")
    assert kernel.pid == started.data.browser_pid
    assert host.records["b1"].browser_pid == kernel.pid


class PartsRecord(pydantic.BaseModel):
    """A runtime record with only the fields the start entry and its clean-up name."""

    browser_id: str
    state: enums.BrowserStatus
    browser_pid: int | None = None
    gateway_pid: int | None = None
    relay_pid: int | None = None


@pytest.mark.parametrize(
    ("state", "kernel_runs", "refusal"),
    [
        (enums.BrowserStatus.RUNNING, True, "ALREADY_RUNNING"),
        (enums.BrowserStatus.STARTING, True, "ALREADY_STARTING"),
        (enums.BrowserStatus.RUNNING, False, None),
        (enums.BrowserStatus.STARTING, False, None),
    ],
    ids=["running", "starting", "running-kernel-gone", "starting-kernel-gone"],
)
async def test_a_record_of_only_the_named_fields_is_read(host, hosted, state, kernel_runs, refusal):
    """What the start's record does not name is read as optional."""
    ignite, service = hosted
    kernel = host.process("kernel")
    if not kernel_runs:
        kernel.end(0)
    host.records["b1"] = PartsRecord(browser_id="b1", state=state, browser_pid=kernel.pid)

    answer = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")

    if refusal is None:
        assert answer.success is True, answer.error
    else:
        assert answer.error.name == refusal
        assert isinstance(host.records["b1"], PartsRecord)


async def test_a_cdp_check_of_the_documented_form_is_called_as_such(host, hosted, monkeypatch):
    ignite, service = hosted
    checked = []

    async def _verify_cdp_if_needed(self, browser_id, cdp_port):
        checked.append((browser_id, cdp_port))
        return CdpHealthResult(healthy=True)

    monkeypatch.setattr(ignite.IgniteService, "_verify_cdp_if_needed", _verify_cdp_if_needed)

    started = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")

    assert started.success is True, started.error
    assert checked == [("b1", started.data.cdp_port)] and host.running("kernel")


@pytest.fixture
def bystanders():
    """`bystanders(*arguments)`: a real process of the user's own, sleeping with `arguments`
    on its command line; each is killed and reaped at the end."""
    with started_processes() as started:
        yield lambda *arguments: sleeping_process(started, *arguments)


@pytest.mark.parametrize("state", [enums.BrowserStatus.RUNNING, enums.BrowserStatus.STARTING])
async def test_a_user_s_command_naming_the_browser_is_not_taken_for_its_processes(
    host, hosted, bystanders, state
):
    """Without start times a recorded pid is proven by what the start gave the process on its
    command line. The user's own commands that name the browser, or its profile folder, as a
    plain word (`tide-loom browser open b1`, `ls <profile>`) hold pids of an earlier boot's
    record: they are left alone."""
    ignite, service = hosted
    dead_kernel = host.process("kernel")
    dead_kernel.end(-9)
    profile = str(Paths(host.root).browser_profile_dir("b1"))
    opener, inspector = bystanders("browser", "open", "b1"), bystanders("list", profile)
    host.records["b1"] = models.RuntimeRecord(
        browser_id="b1",
        state=state,
        browser_pid=dead_kernel.pid if state == enums.BrowserStatus.RUNNING else inspector.pid,
        gateway_pid=opener.pid,
    )

    started = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")

    assert started.success is True, started.error
    assert opener.poll() is None and inspector.poll() is None


@pytest.mark.parametrize(
    ("holder", "names_its_log", "endpoint_form"),
    [
        pytest.param("its-gateway", True, "path", id="its-gateway"),
        pytest.param("its-gateway", False, "path", id="its-gateway-naming-nothing"),
        pytest.param("same-command-line", True, "path", id="same-command-line"),
        pytest.param("its-gateway", True, "abstract", id="its-gateway-at-an-abstract-name"),
        pytest.param("its-gateway", True, "at-sign", id="its-gateway-at-an-abstract-@name"),
        pytest.param("same-command-line", True, "abstract",
                     id="same-command-line-at-an-abstract-name"),
    ],
)  # fmt: skip
async def test_a_crashed_browser_s_gateway_ends_when_it_starts_again(
    host, hosted, real_kernels, socket_dir, holder, names_its_log, endpoint_form
):
    """Its kernel died, and the service that started it with it: the next start clears its
    record and ends its gateway, whose command line holds nothing of this run alone (its log
    name is every run's of the browser) and whose start time this host does not record: the
    socket it serves at the start's IPC endpoint, a path or an abstract name, proves it. A
    bystander with its very command line, holding the recorded pid, is no gateway of the start:
    left alone."""
    ignite, service = hosted
    host.real_gateways, host.ipc_dir = True, socket_dir
    host.gateway_names_its_log = names_its_log
    host.gateway_endpoint_form = endpoint_form
    started = await service.execute("b1", proxy_type=DYNAMIC, proxy_region="de")
    assert started.success is True, started.error
    [gateway] = host.running("gateway")
    [kernel] = host.running("kernel")
    with started_processes() as others:
        if holder == "same-command-line":
            endpoint, *arguments = process_arguments(gateway.pid)[3:]
            command, env = serving_command(endpoint, *arguments, serves=False)
            bystander = subprocess.Popen(command, env=env)
            others.append(bystander)
            await eventually(lambda: process_arguments(bystander.pid) == command)
            host.records["b1"].gateway_pid = bystander.pid
        kernel.end(-9)

        again = await new_service(ignite, host).execute("b1", proxy_type=DYNAMIC, proxy_region="de")

        assert again.success is True, again.error
        if holder == "its-gateway":
            assert await gateway.wait() == -signal.SIGTERM
        else:
            assert bystander.poll() is None and gateway.returncode is None
