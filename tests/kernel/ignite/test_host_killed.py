"""A host killed (`kill -9`) while a freshly launched gateway settles, or while its start waits
for the browser's IPC handshake, in a host that does not tie the processes it starts to itself:
the runtime record on disk names the gateway that runs, so whoever ends the runtime later finds
it there, and the next start clears what that start left."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest
from support.polling import eventually
from support.processes import alive, end_left_behind, started_processes
from tide_loom_kernel.infrastructure.runtime import process_util
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

# A host of the real collaborators against the stand-in server. Once it reaches the stage under
# test it announces every 0.5 s settle on stdout before it waits.
HOST = textwrap.dedent(
    """
    import asyncio, json, sys
    from pathlib import Path

    from tide_loom_kernel.application import ignite
    from tide_loom_kernel.domain.enums import ProxyType
    from tide_loom_kernel.infrastructure.api.kernel_api import KernelApiClient
    from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
    from tide_loom_kernel.infrastructure.ipc.browser_ipc_client import BrowserIpcClient
    from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
    from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
    from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
    from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
    from tide_loom_kernel.infrastructure.runtime.machine_code import MachineCodeService
    from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
    from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

    stage, root, config = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])


    def say(event, **fields):
        print(json.dumps({"event": event, **fields}), flush=True)


    class SettleAnnounced:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        async def sleep(self, delay, result=None):
            if delay == 0.5:
                say("settle")
            return await asyncio.sleep(delay, result)


    async def main():
        paths = RuntimePaths(Path(root))
        IpcEndpointFactory.configure(paths.ipc_dir)
        service = ignite.IgniteService(
            paths, DirManager(paths), RuntimeRecordStore(paths), BrowserLockManager(),
            BinaryResolver(paths), IpcConnectionPool(), KernelApiClient(config, environ={}),
            {}, {}, MachineCodeService(paths),
        )
        gateway = {"proxy_type": int(ProxyType.DYNAMIC)}
        if stage == "restart":
            started = await service.execute("b1", **gateway)
            say("started", browser_pid=started.data.browser_pid,
                gateway_pid=started.data.gateway_pid)
        ignite.asyncio = SettleAnnounced()
        if stage == "ipc":
            async def announced(self, timeout=30.0):
                say("ipc")
                await asyncio.Event().wait()

            BrowserIpcClient.accept_connection = announced
        if stage == "restart":
            await service.restart_gateway("b1")
        else:
            await service.execute("b1", **gateway)
        say("done")
        await asyncio.Event().wait()


    asyncio.run(main())
    """
)


@pytest.fixture
def killed_host(standin_server, runtime_paths, tmp_path):
    """`killed_host(stage, at="settle")`: runs the host in `stage` ("start", "ipc" or
    "restart") up to the first time it says `at` ("settle" or "ipc"), kills it there; returns
    what it said before. At the end every process the host left (named by what it said or by
    the record) is killed."""
    script = tmp_path / "host.py"
    script.write_text(HOST)
    left = []

    def run(stage, at="settle"):
        host = subprocess.Popen(
            [sys.executable, str(script), stage, str(runtime_paths.root),
             json.dumps(standin_server.kernel_api_config())],
            stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONUNBUFFERED": "1"},
        )  # fmt: skip
        started.append(host)
        said = {}
        for line in host.stdout:
            event = json.loads(line)
            said[event.pop("event")] = event
            left.extend(event.values())
            if at in said:
                break
        host.send_signal(signal.SIGKILL)
        host.wait()
        assert at in said and "done" not in said
        record = RuntimeRecordStore(runtime_paths).read("b1")
        if record is not None:
            left.extend([record.browser_pid, record.gateway_pid])
        return said, record

    with started_processes() as started:
        try:
            yield run
        finally:
            end_left_behind(left)


async def test_a_host_killed_in_the_restart_leaves_the_new_gateway_recorded(killed_host):
    said, record = killed_host("restart")

    old_gateway = said["started"]["gateway_pid"]
    assert record.gateway_pid != old_gateway and alive(record.gateway_pid)
    assert not alive(old_gateway)


async def test_a_host_killed_in_the_start_leaves_its_gateway_recorded(
    killed_host, start_service, standin_server, quick_asyncio, monkeypatch
):
    said, record = killed_host("start")

    assert record.state == "starting" and alive(record.gateway_pid)
    # A fresh gateway without a kernel may be a start of another host between the two launches:
    # it is left running, and the browser is worth trying again.
    refused = await start_service.execute("b1")
    assert (refused.error.name, refused.error.next_action) == ("ALREADY_STARTING", "retry")
    assert alive(record.gateway_pid)
    # Once the gateway is older than any start waits before its kernel, no start waits for it:
    # the next start ends it and goes on.
    monkeypatch.setattr(process_util, "process_age", lambda pid: 31.0)
    started = await start_service.execute("b1")
    assert started.success is True, started.error
    await eventually(lambda: not alive(record.gateway_pid))


async def test_a_host_killed_in_the_ipc_wait_does_not_block_its_browser(
    killed_host, start_service, standin_server, quick_asyncio
):
    said, record = killed_host("ipc", at="ipc")

    assert record.state == "starting" and alive(record.gateway_pid)
    assert record.browser_pid and record.browser_started and record.gateway_started
    # The kernel ends without its host (here at once); the gateway never does.
    os.killpg(record.browser_pid, signal.SIGKILL)
    await eventually(lambda: not alive(record.browser_pid))
    assert alive(record.gateway_pid)

    started = await start_service.execute("b1")

    assert started.success is True, started.error
    await eventually(lambda: not alive(record.gateway_pid))
