"""A recorded process that ends while it is being ended, its pid taken at once by a bystander:
the bystander is never signalled, with pid descriptors or without (then the proof is taken again
before the SIGKILL that follows the wait). The pid passes on for real, inside a pid namespace of
the test's own."""

import json

import pytest
from support.pid_namespace import run_in_pid_namespace

# A STARTING record whose kernel (proven by its start time) was launched longer ago than any
# start waits: the start ends it. The kernel ignores SIGTERM and says so; right then, in one
# step the event loop cannot come between, it is killed and reaped, and a bystander takes its
# pid. Prints whether the bystander still runs once the start is over.
SCRIPT = """
import asyncio, json, os, signal, sys, tempfile
from pathlib import Path

from tide_loom_kernel.application import ignite
from tide_loom_kernel.domain.enums import BrowserStatus
from tide_loom_kernel.domain.models import RuntimeRecord
from tide_loom_kernel.domain.result import OperationResult
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime import process_util
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

KERNEL = (
    "import signal, sys, time\\n"
    "signal.signal(signal.SIGTERM, lambda *_: print('term', flush=True))\\n"
    "print('ready', flush=True)\\n"
    "time.sleep(60)\\n"
)
SLEEPER = [sys.executable, "-c", "import time; time.sleep(60)"]


async def locked_start(self, browser_id, runtime_browser_id, start_time, **kwargs):
    return OperationResult(success=True)


async def main():
    paths = RuntimePaths(Path(tempfile.mkdtemp()))
    store = RuntimeRecordStore(paths)
    service = ignite.IgniteService(
        paths, object(), store, BrowserLockManager(), object(), IpcConnectionPool(), object(),
        {}, {},
    )
    ignite.IgniteService._execute_locked = locked_start
    if sys.argv[1:] == ["without pid descriptors"]:
        del os.pidfd_open
    process_util.process_age = lambda pid: 81.0
    kernel = subprocess.Popen([sys.executable, "-c", KERNEL], stdout=subprocess.PIPE, text=True)
    assert kernel.stdout.readline() == "ready\\n"
    store.write(RuntimeRecord(
        browser_id="r1", state=BrowserStatus.STARTING, browser_pid=kernel.pid,
        browser_started=process_util.process_start_time(kernel.pid),
    ))
    bystander = []

    def pid_passes_on():
        kernel.stdout.readline()
        asyncio.get_running_loop().remove_reader(kernel.stdout.fileno())
        kernel.kill()
        kernel.wait()
        bystander.append(reuse_pid(kernel.pid, SLEEPER))

    asyncio.get_running_loop().add_reader(kernel.stdout.fileno(), pid_passes_on)
    result = await service.execute("b1", runtime_browser_id="r1")
    print(json.dumps({
        "started": result.success,
        "pid_passed_on": bool(bystander),
        "bystander_runs": bool(bystander) and bystander[0].poll() is None,
    }))
    for process in bystander:
        process.kill()


asyncio.run(main())
"""


@pytest.mark.parametrize("host", ["with pid descriptors", "without pid descriptors"])
def test_a_bystander_taking_the_pid_during_the_kill_wait_is_not_signalled(host):
    said = json.loads(run_in_pid_namespace(SCRIPT, host).splitlines()[-1])

    assert said == {"started": True, "pid_passed_on": True, "bystander_runs": True}
