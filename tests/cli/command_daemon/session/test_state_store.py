"""The sessions' browser runtime records: real owner-only files, safe to change from several
processes, and the questions asked of them."""

from __future__ import annotations

import os
import socket
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.errors import SessionStateError
from tide_loom_cli.command_daemon.session.queries import runtime_server_stopped
from tide_loom_cli.command_daemon.session.state_store import BrowserRuntimeRecord
from tide_loom_cli.file_locks import exclusive_file_lock_now
from tide_loom_cli.session.boot import this_boot
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time

KEY = "stealth:b1@work"


def _record(**fields) -> BrowserRuntimeRecord:
    base = dict(
        browser_key=KEY,
        session_name="work",
        browser_id="b1",
        browser_type="stealth",
        runtime_id=state_store.runtime_id_for(KEY),
        proxy_type=1,
        proxy_url="http://user:secret@proxy:8080",
        boot_id=this_boot(),
    )
    return BrowserRuntimeRecord(**(base | fields))


@pytest.fixture
def dead_pid() -> int:
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


@pytest.fixture
def listening_socket():
    """A Unix socket that exists and listens (in a short directory: socket paths are short)."""
    directory = Path(tempfile.mkdtemp(prefix="tl-sock-"))
    path = directory / "server.sock"
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.listen()
    yield path
    server.close()
    path.unlink(missing_ok=True)
    directory.rmdir()


def test_records_round_trip_in_owner_only_files():
    saved = state_store.save_browser_runtime_record(_record(cdp_port=9222))

    assert state_store.load_browser_runtime_record(KEY) == saved
    path = state_store.record_path(KEY)
    assert KEY not in path.name  # session names and ids never become file names
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert "secret" not in repr(saved)
    assert state_store.load_browser_runtime_record("stealth:other") is None


def test_records_are_replaced_whole_without_waiting_for_the_disk(monkeypatch):
    """A record names running processes, which a power cut ends anyway: a write that waited for
    the disk would cost every open of a running browser a flush and keep nothing worth keeping."""
    synced = []
    real_fsync = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: synced.append(fd) or real_fsync(fd))
    state_store.save_browser_runtime_record(_record())
    state_store.update_browser_runtime_record(
        KEY, lambda record: record.model_copy(update={"url": "https://example.org/next"})
    )

    assert synced == []
    assert state_store.load_browser_runtime_record(KEY).url == "https://example.org/next"
    path = state_store.record_path(KEY)
    # Still replaced whole: no temporary file is left beside the record and its lock.
    assert sorted(p.name for p in path.parent.iterdir()) == sorted(
        [path.name, path.with_suffix(".lock").name]
    )


def test_update_and_delete():
    state_store.save_browser_runtime_record(_record())
    updated = state_store.update_browser_runtime_record(
        KEY, lambda record: record.model_copy(update={"url": "https://example.org"})
    )
    assert state_store.load_browser_runtime_record(KEY).url == updated.url == "https://example.org"

    unchanged = state_store.load_browser_runtime_record(KEY)
    assert state_store.update_browser_runtime_record(KEY, lambda record: record) == unchanged

    with pytest.raises(ValueError, match="browser key"):
        state_store.update_browser_runtime_record(
            KEY, lambda record: record.model_copy(update={"browser_key": "x"})
        )
    assert state_store.delete_browser_runtime_record(KEY) is True
    assert state_store.delete_browser_runtime_record(KEY) is False
    assert state_store.load_browser_runtime_record(KEY) is None


@pytest.mark.parametrize("content", ["{not json", '{"browser_key": "stealth:b1@work"}', "[]"])
def test_a_damaged_record_counts_as_none_and_is_replaced(content, log_records):
    records = log_records("tide_loom_cli.command_daemon.session.state_store")
    path = state_store.record_path(KEY)
    path.parent.mkdir(parents=True)
    path.write_text(content)

    assert state_store.load_browser_runtime_record(KEY) is None
    assert [r.getMessage() for r in records()] == ["Ignoring a damaged browser runtime record"]
    state_store.save_browser_runtime_record(_record())
    assert state_store.load_browser_runtime_record(KEY).browser_id == "b1"


def test_an_unreadable_record_is_an_error_that_names_the_file():
    path = state_store.record_path(KEY)
    path.mkdir(parents=True)  # a directory where the file should be
    with pytest.raises(SessionStateError, match=str(path)):
        state_store.load_browser_runtime_record(KEY)


def test_runtime_ids_are_plain_and_stable():
    runtime_id = state_store.runtime_id_for("stealth:a/../b@sess ion")
    assert runtime_id == state_store.runtime_id_for("stealth:a/../b@sess ion")
    assert runtime_id.replace("-", "").isalnum()
    assert runtime_id != state_store.runtime_id_for("stealth:a/../b@other")


@pytest.fixture
def recorded(live_pid, dead_pid):
    """(pid, start time) as a record holds them, for each way a recorded process may be."""
    this = (os.getpid(), process_start_time(os.getpid()))
    return {
        "live": this,
        "dead": (dead_pid, this[1]),
        # The number now runs another process than the one recorded (started at another time).
        "reused": (live_pid, this[1]),
        "unrecorded": (os.getpid(), None),  # a pid without its start time proves nothing
        None: (None, None),
    }


@pytest.mark.parametrize(
    "fields, routable",
    [
        ({"browser_state": "running", "browser": "live", "cdp_port": 9222}, True),
        ({"browser_state": "starting", "browser": "live", "cdp_port": 9222}, False),
        ({"browser_state": "running", "browser": "dead", "cdp_port": 9222}, False),
        ({"browser_state": "running", "browser": "reused", "cdp_port": 9222}, False),
        ({"browser_state": "running", "browser": "unrecorded", "cdp_port": 9222}, False),
        ({"browser_state": "running", "browser": None, "cdp_port": 9222}, False),
        ({"browser_state": "running", "browser": "live", "cdp_port": None}, False),
        ({"browser_state": "running", "browser": "live", "cdp_port": 9222, "boot_id": "b0"}, False),
    ],
    ids=[
        "running",
        "starting",
        "browser-gone",
        "pid-reused",
        "no-start-time",
        "no-pid",
        "no-port",
        "earlier-boot",
    ],  # fmt: skip
)
def test_routable_runtimes(fields, routable, recorded):
    pid, started = recorded[fields.pop("browser")]
    record = _record(**fields, browser_pid=pid, browser_started=started)
    assert state_store.runtime_is_routable(record) is routable


@pytest.fixture
def servers(recorded, live_server, listening_socket, tmp_path):
    """The server fields of a record of session "work", for each way its server may be."""

    def of(process: str | None) -> dict:
        pid, started = recorded[process]
        return {
            "server_pid": pid,
            "server_started": started,
            "server_socket": str(listening_socket),
        }

    serving = live_server("work")
    return {
        "serving": serving,
        "dead": of("dead"),
        "reused": of("reused"),
        "unrecorded": of("unrecorded"),
        None: of(None),
        "socket-gone": serving | {"server_socket": str(tmp_path / "gone.sock")},
        "not-a-server": of("live"),  # the pid and start time are right, the command line is not
        "another-sessions": live_server("other"),
        "earlier-boot": serving | {"boot_id": "an-earlier-boot"},
    }


@pytest.mark.parametrize(
    "server, stopped",
    [
        ("serving", False),
        ("dead", True),
        ("reused", True),
        ("unrecorded", True),
        (None, True),
        ("socket-gone", True),
        ("not-a-server", True),
        ("another-sessions", True),
        ("earlier-boot", True),
    ],
    ids=["serving", "server-gone", "pid-reused", "no-start-time", "no-server", "socket-gone",
         "not-a-server", "another-sessions-server", "earlier-boot"],
)  # fmt: skip
def test_server_stopped(server, stopped, servers):
    record = _record(**servers[server])
    assert runtime_server_stopped(record) is stopped


def test_processes_changing_one_record_lose_no_update(run_workers):
    state_store.save_browser_runtime_record(
        _record(browser_key="stealth:shared", runtime_id="rt-shared", cdp_port=0)
    )
    run_workers("count", workers=6, count=25)
    assert state_store.load_browser_runtime_record("stealth:shared").cdp_port == 150


# Changes the record once the lock is free; each try that finds it held is said, and the next
# one waits for a line on stdin, so the test knows what each try found.
_WAITER = """
import sys
from tide_loom_kernel.infrastructure.runtime import file_lock
from tide_loom_cli.command_daemon.session import state_store

taking = file_lock.take_lock_now

def take_saying_held(path, **options):
    fd = taking(path, **options)
    if fd is None:
        print("held", flush=True)
        sys.stdin.readline()
    return fd

def change(record):
    return None if record is None else record.model_copy(update={"url": "https://example.org/w"})

file_lock.take_lock_now = take_saying_held
state_store.RECORD_LOCK_WAIT = 600
print(state_store.update_browser_runtime_record(KEY, change) is None, flush=True)
"""


def test_a_waiter_for_a_removed_lock_file_takes_the_lock_of_the_file_now_there():
    """A holder removes the record and its lock file; a process that waited on the removed file
    then waits for the new one's holder instead of holding a lock beside it."""
    state_store.save_browser_runtime_record(_record())
    lock = state_store.record_path(KEY).with_suffix(".lock")
    first = exclusive_file_lock_now(lock)
    waiter = subprocess.Popen(
        [sys.executable, "-c", _WAITER.replace("KEY", repr(KEY))],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    try:
        assert waiter.stdout.readline() == "held\n"
        state_store.record_path(KEY).unlink()
        lock.unlink()
        second = exclusive_file_lock_now(lock)  # a new file, which another process locked
        os.close(first)

        waiter.stdin.write("next try\n")
        waiter.stdin.flush()
        assert waiter.stdout.readline() == "held\n"  # by the new file's holder
        os.close(second)
        waiter.stdin.write("next try\n")
        waiter.stdin.flush()
        assert waiter.stdout.readline() == "True\n"  # it found no record to change
    finally:
        if waiter.poll() is None:
            waiter.kill()
        waiter.communicate()
