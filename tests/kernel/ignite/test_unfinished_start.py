"""The start's state check against what another host process, or a runtime that is over, left:
a STARTING record on disk is refused while its start may still be under way, else cleared with
what it launched; a RUNNING runtime whose browser pid now names another process is cleared. Never
by a pid's number alone: real processes stand for its kernel and gateway, and for bystanders that
took their pids."""

import os
import signal
import time
from types import SimpleNamespace

import pytest
from support.processes import serving_process, sleeping_process, started_processes
from tide_loom_kernel.application import stop_browser
from tide_loom_kernel.domain.enums import BrowserStatus
from tide_loom_kernel.domain.models import RuntimeRecord
from tide_loom_kernel.domain.result import OperationResult
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime import process_util
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time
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
def processes(runtime_paths, socket_dir):
    """Real processes: "kernel" carries what the start gives it on its command line (the profile
    directory), "gateway" its log name and serves the IPC endpoint the start gave it (its
    `endpoint`), "bystander" has nothing of it."""
    profile = runtime_paths.browser_profile_dir(RUNTIME_ID)
    arguments = {
        "kernel": (f"--user-data-dir={profile}", "--no-first-run"),
        "gateway": ("--log-dir", "/tmp/logs", "--log-name", RUNTIME_ID),
        # A browser run under a local id: its gateway's log name is the server's id.
        "server-named gateway": ("--log-dir", "/tmp/logs", "--log-name", "b1"),
        "bystander": ("--user-data-dir=/home/someone/profile",),
    }
    endpoint = str(socket_dir / "gw.sock")

    def start(kind):
        if kind != "gateway":
            return sleeping_process(started, *arguments[kind])
        gateway = serving_process(started, endpoint, *arguments[kind])
        gateway.endpoint = endpoint
        return gateway

    with started_processes() as started:
        yield start


def start_time(process):
    return process_start_time(process.pid) if process is not None else None


def starting_record(kernel, gateway, *, age=0.0, **fields):
    """The record a start of another host process leaves, its processes' start times taken at
    their launch (as our host records them) unless `fields` says otherwise."""
    recorded = {
        "browser_id": RUNTIME_ID,
        "state": BrowserStatus.STARTING,
        "browser_pid": kernel.pid if kernel is not None else None,
        "gateway_pid": gateway.pid,
        "gateway_ipc_endpoint": getattr(gateway, "endpoint", None),
        "launch_generation": int((time.time() - age) * 1000),
        "browser_started": start_time(kernel),
        "gateway_started": start_time(gateway),
    }
    return RuntimeRecord(**{**recorded, **fields})


@pytest.fixture
def host_without_start_times(monkeypatch):
    """A host that cannot read start times (the documented one): command lines prove."""
    monkeypatch.delattr(process_util, "process_start_time")
    monkeypatch.delattr(process_util, "process_age")


def running(process):
    return process.poll() is None


@pytest.mark.parametrize("proof", ["arguments", "start time", "arguments, none recorded"])
async def test_a_start_under_way_is_refused_as_worth_retrying(service, processes, request, proof):
    """Proven by its start time, else (a host that reads none, an earlier build's record that
    kept none) by what the start gave it on its command line."""
    if proof == "arguments":
        request.getfixturevalue("host_without_start_times")
    # The start time alone proves it, whatever its command line.
    kernel = processes("bystander" if proof == "start time" else "kernel")
    gateway = processes("gateway")
    started = None if proof == "arguments, none recorded" else start_time(kernel)
    record = starting_record(kernel, gateway, browser_started=started, gateway_started=started)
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


NO_START_TIMES = {"browser_started": None, "gateway_started": None}


@pytest.mark.parametrize(
    ("kernel_kind", "gateway_kind", "fields", "host"),
    [
        ("bystander", "bystander", NO_START_TIMES, "without start times"),
        ("kernel", "gateway", {"browser_started": "1", "gateway_started": "1"}, "ours"),
        ("kernel", "gateway", {"boot_id": "an-earlier-boot"}, "ours"),
    ],
    ids=["bystanders-hold-the-pids", "start-times-differ", "record-of-an-earlier-boot"],
)
async def test_pids_that_cannot_be_proven_are_never_signalled(
    service, processes, request, kernel_kind, gateway_kind, fields, host
):
    """After a reboot every pid of a record may be a user's own process: such a record belongs
    to no start and is cleared, and the processes holding its pids go on running. Where a start
    time is recorded, a command line proves nothing: a user's own command may carry the runtime
    id or the profile directory as well; a record of an earlier boot proves nothing at all."""
    if host == "without start times":
        request.getfixturevalue("host_without_start_times")
    kernel, gateway = processes(kernel_kind), processes(gateway_kind)
    service._runtime_store.write(starting_record(kernel, gateway, **fields))

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert result.success is True, result.error
    assert service.started == [RUNTIME_ID]
    assert service._runtime_store.read(RUNTIME_ID) is None
    assert running(kernel) and running(gateway)


@pytest.mark.parametrize("over", ["kernel exited", "kernel too old"])
async def test_a_start_that_is_over_is_cleared_with_what_it_launched(
    service, processes, monkeypatch, over
):
    """A host killed during the start, in a host that does not end its children: once its
    kernel has exited, or was launched longer ago than any start waits for it, its gateway (and
    a kernel still running) is ended and the next start goes on."""
    kernel, gateway = processes("kernel"), processes("gateway")
    if over == "kernel exited":
        kernel.kill()
        kernel.wait(timeout=60)
    else:
        monkeypatch.setattr(process_util, "process_age", lambda pid: 81.0)
    service._runtime_store.write(starting_record(kernel, gateway))

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert result.success is True, result.error
    assert service.started == [RUNTIME_ID]
    assert service._runtime_store.read(RUNTIME_ID) is None
    assert gateway.wait(timeout=60) == -signal.SIGTERM
    if over != "kernel exited":
        assert kernel.wait(timeout=60) == -signal.SIGTERM


@pytest.mark.parametrize("pid_descriptors", [True, False], ids=["pidfd", "by-number"])
async def test_a_stopped_kernel_of_a_start_that_is_over_ends_on_its_sigterm(
    service, processes, monkeypatch, pid_descriptors
):
    """A kernel stopped (SIGSTOP, a debugger, a frozen machine) acts on no SIGTERM until it is
    continued: it is continued at once, so the SIGTERM ends it rather than the SIGKILL that
    follows the wait."""
    if not pid_descriptors:
        monkeypatch.delattr(os, "pidfd_open")
    kernel, gateway = processes("kernel"), processes("gateway")
    monkeypatch.setattr(process_util, "process_age", lambda pid: 81.0)
    os.kill(kernel.pid, signal.SIGSTOP)
    service._runtime_store.write(starting_record(kernel, gateway))

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert result.success is True, result.error
    assert kernel.wait(timeout=60) == -signal.SIGTERM


async def test_a_record_that_looks_over_is_left_while_another_start_holds_the_browser(
    service, processes, runtime_paths, monkeypatch
):
    """Whatever its record looks like, a runtime whose start lock another process holds is
    that process's to act on: nothing it launched is ended and its record stays, until the
    lock is free."""
    kernel, gateway = processes("kernel"), processes("gateway")
    monkeypatch.setattr(process_util, "process_age", lambda pid: 81.0)
    record = starting_record(kernel, gateway)
    service._runtime_store.write(record)

    async with RuntimeRecordStore(runtime_paths).claim_start(RUNTIME_ID) as held:
        assert held is True
        result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

        assert (result.error.name, result.error.next_action) == ("ALREADY_STARTING", "retry")
        assert running(kernel) and running(gateway)
        assert service._runtime_store.read(RUNTIME_ID) == record and service.started == []

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert result.success is True, result.error
    assert gateway.wait(timeout=60) == -signal.SIGTERM


async def test_a_young_kernel_is_a_start_under_way_whatever_the_wall_clock_says(
    service, processes, host_without_start_times
):
    """On a host that tells no process ages, the kernel's age is still the system's count since
    its launch: a wall clock put forward since (or a start's downloads, which come before its
    launch) does not make a live start's kernel look old enough to be ended."""
    kernel, gateway = processes("kernel"), processes("gateway")
    record = starting_record(kernel, gateway, age=3600.0)
    service._runtime_store.write(record)

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert (result.error.name, result.error.next_action) == ("ALREADY_STARTING", "retry")
    assert running(kernel) and running(gateway)
    assert service._runtime_store.read(RUNTIME_ID) == record and service.started == []


async def test_a_stuck_start_whose_kernel_pid_passed_on_names_what_runs_there_now(
    service, processes, host_without_start_times, monkeypatch, live_pid
):
    """A start killed long ago, on a host that records no start times and whose launcher does not
    vouch for its kernels' command lines: the pid it recorded for its kernel now names another
    program's process (`sleep`), which nothing tells from a kernel. The refusal names that
    program and says to look before ending the process, which is left running."""
    monkeypatch.setattr(service._kernel_launcher, "vouches_for_kernel_identity", False)
    monkeypatch.setattr(process_util, "process_age", lambda pid: 3600.0, raising=False)
    stranger = SimpleNamespace(pid=live_pid)
    record = starting_record(stranger, processes("gateway"), browser_started=None, age=3600.0)
    service._runtime_store.write(record)

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    error = result.error
    assert (error.name, error.retryable) == ("ALREADY_STARTING", False)
    runs = f"process {live_pid}, which that start recorded as its kernel, still runs (the program"
    assert f'{runs} "sleep")' in error.message
    look = f"`ps -o args= -p {live_pid}` shows that process is this browser's kernel, end process"
    assert look in error.message
    os.kill(live_pid, 0)  # still running
    assert service._runtime_store.read(RUNTIME_ID) == record and service.started == []


@pytest.mark.parametrize("gateway_age", [0.0, 31.0], ids=["settling", "left-behind"])
async def test_a_record_naming_only_a_gateway(service, processes, monkeypatch, gateway_age):
    """A start of another host between its gateway's launch and its kernel's keeps its gateway
    (it is worth trying again); a gateway older than any start waits before its kernel was left
    by a host killed while it settled, and nothing waits for it."""
    gateway = processes("gateway")
    ended = []
    monkeypatch.setattr(stop_browser, "_kill_process", lambda pid: ended.append(pid))
    monkeypatch.setattr(process_util, "process_age", lambda pid: gateway_age)
    record = starting_record(None, gateway)
    service._runtime_store.write(record)

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    if gateway_age == 0.0:
        assert (result.error.name, result.error.next_action) == ("ALREADY_STARTING", "retry")
        assert running(gateway) and service._runtime_store.read(RUNTIME_ID) == record
        assert service.started == []
    else:
        assert result.success is True, result.error
        assert gateway.wait(timeout=60) == -signal.SIGTERM
        assert service._runtime_store.read(RUNTIME_ID) is None
    assert ended == []


@pytest.mark.parametrize(
    ("where", "browser", "proof", "gone"),
    [
        ("disk", "bystander", "start time of another", "its start time is not the recorded one"),
        ("entry", "bystander", "handle exited", "its process handle has exited"),
        ("disk", "bystander", "none", "its command line carries nothing the start gave it"),
        ("disk", "kernel", "its start time", None),
        ("disk", "kernel", "none", None),
        ("entry", "kernel", "handle running", None),
    ],
    ids=[
        "pid-reused-after-its-start",
        "pid-reused-after-its-handle-exited",
        "pid-reused-no-start-time-recorded",
        "its-own-browser",
        "its-own-browser-no-start-time-recorded",
        "its-own-running-handle",
    ],
)
async def test_a_running_browser_whose_pid_passed_on(
    service, processes, records, where, browser, proof, gone
):
    """A RUNNING runtime whose browser has gone, its pid now another process's, is cleared like
    one whose pid is dead, saying why: its gateway is ended, the process holding the pid is left
    alone. Only proof that the browser has gone clears it: without, the pid is taken for the
    browser's (a second browser on its profile would be worse than a refusal). A record without
    a start time (an earlier build's) is proven by the command line."""
    holder, gateway = processes(browser), processes("gateway")
    started = {
        "start time of another": "1",
        "its start time": start_time(holder),
    }.get(proof)
    record = starting_record(
        holder,
        gateway,
        state=BrowserStatus.RUNNING,
        browser_started=started,
        gateway_started=started and start_time(gateway),
    )
    if where == "disk":
        service._runtime_store.write(record)
    else:
        handle = SimpleNamespace(pid=holder.pid, returncode=0 if proof == "handle exited" else None)
        service._runtimes[RUNTIME_ID] = {
            "state": BrowserStatus.RUNNING,
            "record": record,
            "kernel_process": handle,
        }

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    if gone is None:
        assert (result.error.name, result.error.message) == (
            "ALREADY_RUNNING",
            "Target browser is already running",
        )
        assert service.started == [] and running(gateway)
    else:
        assert result.success is True, result.error
        assert service.started == [RUNTIME_ID]
        assert service._runtime_store.read(RUNTIME_ID) is None
        assert gateway.wait(timeout=60) == -signal.SIGTERM
        [cleaned] = [r for r in records() if r.msg == "Cleaning up stale runtime (PID dead)"]
        assert (cleaned.stale_pid, cleaned.stale_reason) == (holder.pid, gone)
    assert running(holder)


async def test_a_running_record_of_an_earlier_boot_names_nothing_of_ours(
    service, processes, records
):
    """Its pids and start times belong to a boot that is over: the browser counts as gone, and
    the processes that hold its numbers now, whatever they carry, are left alone."""
    kernel, gateway = processes("kernel"), processes("gateway")
    record = starting_record(kernel, gateway, state=BrowserStatus.RUNNING, boot_id="gone-boot")
    service._runtime_store.write(record)

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert result.success is True, result.error
    assert service._runtime_store.read(RUNTIME_ID) is None
    [cleaned] = [r for r in records() if r.msg == "Cleaning up stale runtime (PID dead)"]
    assert cleaned.stale_reason == "the record is of an earlier boot"
    assert running(kernel) and running(gateway)


async def test_a_gateway_whose_handle_the_entry_holds_is_ended_with_its_browser(
    service, processes, host_without_start_times
):
    """A browser of this service that has gone: its gateway, still running, is ended through the
    entry's own handle of it, which proves it whatever its command line carries (a gateway
    launched under the server's id carries nothing of the runtime's record)."""
    kernel, gateway = processes("kernel"), processes("server-named gateway")
    kernel.kill()
    kernel.wait(timeout=60)
    record = starting_record(kernel, gateway, state=BrowserStatus.RUNNING)
    service._runtime_store.write(record)
    service._runtimes[RUNTIME_ID] = {
        "state": BrowserStatus.RUNNING,
        "record": record,
        "kernel_process": kernel,
        "gateway_process": gateway,
    }

    result = await service.execute("b1", runtime_browser_id=RUNTIME_ID)

    assert result.success is True, result.error
    assert service.started == [RUNTIME_ID]
    assert gateway.wait(timeout=60) == -signal.SIGKILL
