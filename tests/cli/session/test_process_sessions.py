"""What a gone session server left of a browser is ended with the session the browser leads
(its children), while the recorded browser is provably that process; otherwise nothing of it
is touched."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest
from support.pid_namespace import run_in_pid_namespace
from support.polling import wait_until
from support.processes import kill_session, session_members, started_processes
from tide_loom_cli.session.leftovers import RecordedProcess, end_runtime_processes
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time


def _starting(child: str) -> str:
    """Python code that starts ``child`` (code too) and sleeps."""
    return (
        "import subprocess, sys, time; "
        f"subprocess.Popen([sys.executable, '-c', {child!r}]); time.sleep(60)"
    )


# A browser as the kernel launches one, leader of a session of its own, with a child that has a
# child of its own.
_BROWSER = _starting(_starting("import time; time.sleep(60)"))


@pytest.mark.parametrize("proven", [True, False])
async def test_a_gone_servers_browser_is_ended_with_its_children_only_once_proven(proven):
    with started_processes() as started:
        browser = subprocess.Popen([sys.executable, "-c", _BROWSER], start_new_session=True)
        started.append(browser)
        try:
            wait_until(lambda: len(session_members(browser.pid)) == 3)
            started_at = process_start_time(browser.pid)
            recorded = started_at if proven else str(int(started_at) - 1)

            await end_runtime_processes([RecordedProcess(browser.pid, recorded)])

            assert len(session_members(browser.pid)) == (0 if proven else 3)
        finally:
            kill_session(browser.pid)
            wait_until(lambda: session_members(browser.pid) == [])


# A launched browser ends by itself; the leader of another session takes its pid; the session
# end then comes. Prints whether that process was ended.
_REUSED_LEADER = """
import asyncio, json, time

from tide_loom_cli.session.ending import end_session
from tide_loom_kernel.infrastructure.runtime.process_util import process_session, process_start_time

browser = subprocess.Popen(["sleep", "60"], start_new_session=True)
started = process_start_time(browser.pid)
time.sleep(0.05)  # start times count in ticks of 10 ms: a pid passes on later than that
browser.kill()
browser.wait()
stranger = reuse_pid(browser.pid, ["setsid", "sleep", "60"])
deadline = time.monotonic() + 10
while (process_session(stranger.pid) or (0,))[0] != stranger.pid:
    assert time.monotonic() < deadline
    time.sleep(0.01)

asyncio.run(end_session(browser.pid, started))
time.sleep(0.2)
print(json.dumps({"ended": stranger.poll() is not None}))
stranger.kill()
"""


def test_the_session_of_an_ended_browser_whose_pid_passed_on_is_left_alone():
    said = json.loads(run_in_pid_namespace(_REUSED_LEADER).splitlines()[-1])

    assert said == {"ended": False}
