"""A RUNNING record whose browser pid now belongs to another user's process, which /proc hides
from us (mounted with hidepid, as hardened machines do): neither its start time nor its command
line can be read, but the system refuses to signal it, and no start of ours launched a process
we may not signal. The browser counts as gone; the process is left alone. Real processes of two
users, inside a pid namespace of the test's own (its own /proc)."""

import json

from support.other_user import OTHER_UID, needs_other_user
from support.pid_namespace import run_in_pid_namespace

# As root: a bystander of root's, whose start time is recorded as the browser's. Then, as the
# other user (the interpreter's files loaded before, as they cannot be read after), a start of
# the record's browser. Prints what the start answered and whether the bystander runs.
SCRIPT = """
import asyncio, json, os, subprocess, sys, tempfile

from tide_loom_kernel.application import ignite
from tide_loom_kernel.domain.enums import BrowserStatus
from tide_loom_kernel.domain.models import RuntimeRecord
from tide_loom_kernel.domain.result import OperationResult
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime import process_util
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

OTHER_UID = int(sys.argv[1])


async def locked_start(self, browser_id, runtime_browser_id, start_time, **kwargs):
    return OperationResult(success=True)


async def open_over(pid, started):
    paths = RuntimePaths(tempfile.mkdtemp())
    store = RuntimeRecordStore(paths)
    service = ignite.IgniteService(
        paths, object(), store, BrowserLockManager(), object(), IpcConnectionPool(), object(),
        {}, {},
    )
    store.write(RuntimeRecord(
        browser_id="r1", state=BrowserStatus.RUNNING, browser_pid=pid, browser_started=started,
    ))
    result = await service.execute("b1", runtime_browser_id="r1")
    return result.error.name if result.error else "started"


ignite.IgniteService._execute_locked = locked_start
subprocess.run(["mount", "-o", "remount,hidepid=invisible", "/proc"], check=True)
bystander = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
started = process_util.process_start_time(bystander.pid)
asyncio.run(open_over(os.getpid(), None))  # loads what the check needs
reader, writer = os.pipe()
child = os.fork()
if child == 0:
    try:
        os.setgroups([])
        os.setresgid(OTHER_UID, OTHER_UID, OTHER_UID)
        os.setresuid(OTHER_UID, OTHER_UID, OTHER_UID)
        seen = os.path.exists(f"/proc/{bystander.pid}")
        answer = asyncio.run(open_over(bystander.pid, started))
        os.write(writer, json.dumps({"answer": answer, "proc_seen": seen}).encode())
    finally:
        os._exit(0)
os.close(writer)
said = json.loads(os.read(reader, 4096) or b"{}")
os.waitpid(child, 0)
print(json.dumps({**said, "bystander_runs": bystander.poll() is None}))
bystander.kill()
"""


@needs_other_user
def test_another_user_s_process_holding_the_pid_does_not_block_the_browser():
    said = json.loads(run_in_pid_namespace(SCRIPT, str(OTHER_UID)).splitlines()[-1])

    assert said == {"answer": "started", "proc_seen": False, "bystander_runs": True}
