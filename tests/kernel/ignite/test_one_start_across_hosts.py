"""Two kernel-host processes starting one runtime id at the same moment: one start runs, the
other is refused at once, and the start that succeeded keeps its kernel, its gateway and its
record, whatever the refused one does after."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from support.processes import alive, end_left_behind, started_processes
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

# A host of the real collaborators against the stand-in server: it says "ready", starts "b1"
# once told "go", says how the start ended, and keeps what it started until it is killed.
HOST = textwrap.dedent(
    """
    import asyncio, json, sys
    from pathlib import Path

    from tide_loom_kernel.application import ignite
    from tide_loom_kernel.domain.enums import ProxyType
    from tide_loom_kernel.infrastructure.api.kernel_api import KernelApiClient
    from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
    from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
    from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
    from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
    from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
    from tide_loom_kernel.infrastructure.runtime.machine_code import MachineCodeService
    from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
    from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

    root, config = sys.argv[1], json.loads(sys.argv[2])


    async def main():
        paths = RuntimePaths(Path(root))
        IpcEndpointFactory.configure(paths.ipc_dir)
        service = ignite.IgniteService(
            paths, DirManager(paths), RuntimeRecordStore(paths), BrowserLockManager(),
            BinaryResolver(paths), IpcConnectionPool(), KernelApiClient(config, environ={}),
            {}, {}, MachineCodeService(paths),
        )
        print("ready", flush=True)
        await asyncio.to_thread(sys.stdin.readline)
        result = await service.execute("b1", proxy_type=int(ProxyType.DYNAMIC))
        data, error = result.data, result.error
        print(json.dumps({
            "success": result.success,
            "error_name": error and error.name,
            "retryable": error and error.retryable,
            "message": error and error.message,
            "browser_pid": data and data.browser_pid,
            "gateway_pid": data and data.gateway_pid,
        }), flush=True)
        await asyncio.Event().wait()


    asyncio.run(main())
    """
)


def kernels_on(profile):
    """Live processes started with `profile` as their profile folder."""
    wanted = os.fsencode(f"--user-data-dir={profile}")
    found = []
    for entry in os.scandir("/proc"):
        try:
            argv = open(f"{entry.path}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if wanted in argv and alive(entry.name):
            found.append(int(entry.name))
    return found


@pytest.fixture
def two_hosts(standin_server, runtime_paths, tmp_path):
    """Starts two hosts of one root, tells both to start "b1" at once, and returns what each
    said. At the end the hosts and every process they started are killed."""
    script = tmp_path / "host.py"
    script.write_text(HOST)
    left = []
    env = {**os.environ, "TIDE_LOOM_DOWNLOAD_CACHE_DIR": str(tmp_path / "download-cache")}

    def run():
        hosts = [
            subprocess.Popen(
                [
                    sys.executable,
                    str(script),
                    str(runtime_paths.root),
                    json.dumps(standin_server.kernel_api_config()),
                ],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
                env=env,
            )  # fmt: skip
            for _ in range(2)
        ]
        started.extend(hosts)
        for host in hosts:
            assert host.stdout.readline() == "ready\n"
        for host in hosts:
            host.stdin.write("go\n")
            host.stdin.flush()
        said = [json.loads(host.stdout.readline()) for host in hosts]
        left.extend(
            answer[f"{process}_pid"] for answer in said for process in ("browser", "gateway")
        )
        return said

    with started_processes() as started:
        try:
            yield run
        finally:
            record = RuntimeRecordStore(runtime_paths).read("b1")
            if record is not None:
                left.extend([record.browser_pid, record.gateway_pid])
            end_left_behind(left)
            end_left_behind(kernels_on(runtime_paths.browser_profile_dir("b1")))


def test_two_hosts_starting_one_browser_start_it_once(two_hosts, runtime_paths):
    said = two_hosts()

    [started] = [answer for answer in said if answer["success"]]
    [refused] = [answer for answer in said if not answer["success"]]
    assert (refused["error_name"], refused["retryable"]) in {
        ("ALREADY_STARTING", True), ("ALREADY_RUNNING", False)
    }, refused  # fmt: skip
    # The start that succeeded is still what its answer says: running and recorded.
    record = RuntimeRecordStore(runtime_paths).read("b1")
    assert record is not None and record.state == "running"
    assert (record.browser_pid, record.gateway_pid) == (
        started["browser_pid"], started["gateway_pid"]
    )  # fmt: skip
    assert alive(started["browser_pid"]) and alive(started["gateway_pid"])
    assert kernels_on(runtime_paths.browser_profile_dir("b1")) == [started["browser_pid"]]
