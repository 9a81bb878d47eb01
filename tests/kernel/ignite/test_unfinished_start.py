"""A STARTING record on disk, left by a start of another host process: refused while that start
may still be under way, else cleared with what it launched, and never by a pid's number alone:
real processes stand for its kernel and gateway, and for bystanders that took their pids."""

import signal
import time

import pytest
from support.processes import sleeping_process, started_processes
from tide_loom_kernel.application import stop_browser
from tide_loom_kernel.domain.enums import BrowserStatus
from tide_loom_kernel.domain.models import RuntimeRecord
from tide_loom_kernel.domain.result import OperationResult
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime import process_util
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

RUNTIME_ID = "r1"


@pytest.fixture
def service(ignite, runtime_paths, monkeypatch):
    """A service whose locked start only notes that it ran."""
    service = ignite.IgniteService(
        runtime_paths,
        object(),
        RuntimeRecordStore(runtime_paths),
        BrowserLockManager(),
        object(),
        IpcConnectionPool(),
        object(),
        {},
        {},
    )
    service.started = []

    async def _execute_locked(self, browser_id, runtime_browser_id, start_time, **kwargs):
        self.started.append(runtime_browser_id)
        return OperationResult(success=True)

    monkeypatch.setattr(ignite.IgniteService, "_execute_locked", _execute_locked)
    return service


@pytest.fixture
def processes(runtime_paths):
    """Real processes: "kernel" and "gateway" carry what the start gives them on their command
    line (the profile directory, the log name), "bystander" nothing of it."""
    profile = runtime_paths.browser_profile_dir(RUNTIME_ID)
    arguments = {
        "kernel": (f"--user-data-dir={profile}", "--no-first-run"),
        "gateway": ("--log-dir", "/tmp/logs", "--log-name", RUNTIME_ID),
        "bystander": ("--user-data-dir=/home/someone/profile",),
    }
    with started_processes() as started:
        yield lambda kind: sleeping_process(started, *arguments[kind])


def starting_record(kernel, gateway, *, age=0.0, **fields):
    return RuntimeRecord(
        browser_id=RUNTIME_ID,
        state=BrowserStatus.STARTING,
        browser_pid=kernel.pid if kernel is not None else None,
        gateway_pid=gateway.pid,
        launch_generation=int((time.time() - age) * 1000),
        **fields,
    )


def running(process):
    return process.poll() is None


@pytest.mark.parametrize("proof", ["arguments", "start time"])
async def test_a_start_under_way_is_refused_as_worth_retrying(service, processes, proof):
    kernel = processes("kernel" if proof == "arguments" else "bystander")
    gateway = processes("gateway")
    started = {}
    if proof == "start time":
        started = {"browser_started": process_util.process_start_time(kernel.pid)}
    record = starting_record(kernel, gateway, **started)
    service._runtime_store.write(record)

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    error = result.error
    assert (error.name, error.phase) == ("ALREADY_STARTING", "validate_input")
    assert (error.message, error.retryable, error.next_action) == (
        "Target browser is already starting",
        True,
        "retry",
    )
    assert running(kernel) and running(gateway)
    assert service._runtime_store.read(RUNTIME_ID) == record
    assert service.started == []


@pytest.mark.parametrize(
    ("kernel_kind", "gateway_kind", "fields"),
    [
        ("bystander", "bystander", {}),
        ("kernel", "gateway", {"browser_started": "1", "gateway_started": "1"}),
    ],
    ids=["bystanders-hold-the-pids", "start-times-differ"],
)
async def test_pids_that_cannot_be_proven_are_never_signalled(
    service, processes, kernel_kind, gateway_kind, fields
):
    """After a reboot every pid of a record may be a user's own process: such a record belongs
    to no start and is cleared, and the processes holding its pids go on running."""
    kernel, gateway = processes(kernel_kind), processes(gateway_kind)
    service._runtime_store.write(starting_record(kernel, gateway, **fields))

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert result.success is True, result.error
    assert service.started == [RUNTIME_ID]
    assert service._runtime_store.read(RUNTIME_ID) is None
    assert running(kernel) and running(gateway)


@pytest.mark.parametrize(
    "over",
    ["kernel exited", "kernel too old", "generation too old"],
)
async def test_a_start_that_is_over_is_cleared_with_what_it_launched(
    service, processes, monkeypatch, over
):
    """A host killed during the start, in a host that does not end its children: once its
    kernel has exited, or was launched longer ago than any start waits for it, its gateway (and
    a kernel still running) is ended and the next start goes on."""
    kernel, gateway = processes("kernel"), processes("gateway")
    age = 0.0
    if over == "kernel exited":
        kernel.kill()
        kernel.wait(timeout=10)
    elif over == "kernel too old":
        monkeypatch.setattr(process_util, "process_age", lambda pid: 81.0)
    else:  # a host without the process age: the start's generation tells
        monkeypatch.delattr(process_util, "process_age")
        age = 81.0
    service._runtime_store.write(starting_record(kernel, gateway, age=age))

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert result.success is True, result.error
    assert service.started == [RUNTIME_ID]
    assert service._runtime_store.read(RUNTIME_ID) is None
    assert gateway.wait(timeout=10) == -signal.SIGTERM
    if over != "kernel exited":
        assert kernel.wait(timeout=10) == -signal.SIGTERM


async def test_a_start_that_never_launched_its_kernel_is_over(service, processes, monkeypatch):
    """A host killed while its gateway settled: nothing waits for the gateway it left."""
    gateway = processes("gateway")
    ended = []
    monkeypatch.setattr(stop_browser, "_kill_process", lambda pid: ended.append(pid))
    service._runtime_store.write(starting_record(None, gateway))

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert result.success is True, result.error
    assert gateway.wait(timeout=10) == -signal.SIGTERM
    assert ended == [] and service._runtime_store.read(RUNTIME_ID) is None
