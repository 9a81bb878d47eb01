"""The two proofs that a recorded pid is still the process once launched, run against one table
of bystanders: ignite's (the module's own, for the runtime records it keeps: a start time, else
the socket the process serves at its start's IPC endpoint, or an option's value the start gave
the process alone) and the session host's (start time required, the
recorded words one after the other). The copy is the price of a module that calls only what its
host is documented to give; this table is where the two may not drift apart unseen. Each row
says what each proof must do; where they differ, the row says so.

Every case runs as the first process of a pid namespace of its own, so a pid really passes on.
"""

from __future__ import annotations

import json

import pytest
from support.other_user import OTHER_UID, needs_other_user
from support.pid_namespace import run_in_pid_namespace

# What the two proofs do with the process holding the recorded pid.
ENDED, LEFT = "ended", "left alone"

# case: (what ignite's proof does, what the host's proof does)
CASES = [
    pytest.param("the recorded process", ENDED, ENDED, id="the-recorded-process"),
    pytest.param("reused pid", LEFT, LEFT, id="reused-pid"),
    pytest.param("look-alike arguments", LEFT, LEFT, id="look-alike-arguments"),
    pytest.param("plain words, no start time", LEFT, LEFT, id="plain-words-no-start-time"),
    pytest.param("no start time", LEFT, LEFT, id="no-start-time"),
    # Every run of the browser's server id gives its gateway that log name: it proves nothing.
    pytest.param("the start's options, no start time", LEFT, LEFT, id="options-no-start-time"),
    # A record without a start time (the documented host's) is proven in ignite by the socket the
    # process serves at the start's IPC endpoint, which the host never does: the one place the
    # two differ by design.
    pytest.param("serves its endpoint, no start time", ENDED, LEFT, id="endpoint-no-start-time"),
    pytest.param(
        "its endpoint's command line, no start time",
        LEFT,
        LEFT,
        id="endpoint-command-line-no-start-time",
    ),
    pytest.param("another user's process", LEFT, LEFT, id="another-user", marks=needs_other_user),
]

# Builds the case named by argv[1], runs the proof named by argv[2] on the recorded pid and
# start time, and prints whether the process holding the pid was ended. The wait for its end is
# short only where it is meant to run out, as argv[4] says: a process left alone.
SCRIPT = """
import asyncio, json, os, shutil, sys, tempfile, time

from tide_loom_kernel.infrastructure.runtime.ending import end_recorded_process
from tide_loom_kernel.application import ignite
from tide_loom_kernel.domain.models import RuntimeRecord
from tide_loom_kernel.infrastructure.runtime.process_util import (
    process_arguments, process_start_time,
)

case, proof, other_uid, expected = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
RUNTIME_ID = "rt-1"
GIVEN = ["--log-name", RUNTIME_ID]  # what the start gives the process it launches


def shell_with(words):
    # A shell that stays (its command line is what a reader sees) and ends on SIGTERM.
    return ["sh", "-c", "sleep 60; :", "sh", *words]


def running(process, command):
    deadline = time.monotonic() + 10
    while process_arguments(process.pid) != command:  # until it has exec'd
        assert time.monotonic() < deadline, process_arguments(process.pid)
        time.sleep(0.01)
    return process


def start(words, *, as_other_user=False):
    command = shell_with(words)
    prefix = []
    if as_other_user:
        prefix = ["setpriv", f"--reuid={other_uid}", f"--regid={other_uid}", "--clear-groups"]
    return running(subprocess.Popen(prefix + command), command)


FOLDER = tempfile.mkdtemp(dir="/tmp")
ENDPOINT = os.path.join(FOLDER, "gw.sock")  # the IPC endpoint the start gave the gateway
SERVE = (
    "import os, socket, sys, time\\n"
    "if os.environ['SERVES']:\\n"
    "    listener = socket.socket(socket.AF_UNIX)\\n"
    "    listener.bind(sys.argv[1])\\n"
    "    listener.listen()\\n"
    "time.sleep(60)\\n"
)


def start_at_endpoint(serves):
    # The very same command line, serving the endpoint or not.
    command = [sys.executable, "-c", SERVE, ENDPOINT, *GIVEN]
    env = {**os.environ, "SERVES": "1" if serves else ""}
    process = running(subprocess.Popen(command, env=env), command)
    while serves and not os.path.exists(ENDPOINT):
        time.sleep(0.01)
    return process


holder = start(GIVEN)
started = process_start_time(holder.pid)
if case == "reused pid":  # it ends; a bystander with its very command line takes its pid
    time.sleep(0.05)  # start times count in ticks of 10 ms: a pid passes on later than that
    holder.kill()
    holder.wait()
    holder = running(reuse_pid(holder.pid, shell_with(GIVEN)), shell_with(GIVEN))
elif case == "look-alike arguments":  # the recorded start time is another process's
    started = process_start_time(1)
elif case == "plain words, no start time":
    holder.kill()
    holder = start(["browser", "open", RUNTIME_ID])
    started = None
elif case == "no start time":
    holder.kill()
    holder = start([])
    started = None
elif case == "the start's options, no start time":
    started = None
elif case in ("serves its endpoint, no start time", "its endpoint's command line, no start time"):
    holder.kill()
    holder = start_at_endpoint(case.startswith("serves"))
    started = None
elif case == "another user's process":
    holder.kill()
    holder = start(GIVEN, as_other_user=True)
    started = None

if proof == "ignite":
    ignite._kill_stale_orphans(
        RuntimeRecord(
            browser_id=RUNTIME_ID,
            gateway_pid=holder.pid,
            gateway_started=started,
            gateway_ipc_endpoint=ENDPOINT,
        )
    )
else:
    asyncio.run(end_recorded_process(holder.pid, started, arguments=GIVEN))
try:
    holder.wait(timeout=30 if expected == "ended" else 0.5)
except subprocess.TimeoutExpired:
    pass
shutil.rmtree(FOLDER)
print(json.dumps({"ended": holder.poll() is not None}))
"""


@pytest.mark.parametrize("proof", ["ignite", "host"])
@pytest.mark.parametrize(("case", "by_ignite", "by_host"), CASES)
def test_a_recorded_pid_is_ended_only_while_proven(case, by_ignite, by_host, proof):
    expected = by_ignite if proof == "ignite" else by_host
    ran = run_in_pid_namespace(SCRIPT, case, proof, str(OTHER_UID), expected)
    said = json.loads(ran.splitlines()[-1])

    assert (ENDED if said["ended"] else LEFT) == expected
