"""Spawning helper processes with their output captured in a log file, and describing them."""

from __future__ import annotations

import asyncio
import logging
import os
import signal
import sys
import threading
import weakref
from collections.abc import Callable, Sequence
from pathlib import Path

from tide_loom_kernel.config import API_KEY_ENV
from tide_loom_kernel.infrastructure.runtime.files import ensure_private_dir
from tide_loom_kernel.infrastructure.runtime.run_logs import (
    begin_run_log,
    open_run_log,
    previous_run_log,
)

logger = logging.getLogger(__name__)

_STDIN_WRITE_TIMEOUT = 10.0
_LOG_TAIL_BYTES = 2048
_LOG_TAIL_LINES = 5
_LOG_TAIL_CHARS = 400
_STREAM_LIMIT = 2**16  # asyncio's own for a subprocess's pipes

# Log file of each spawned process, the file's identity (device, inode) and where its output
# begins there (a log may hold earlier runs, and move to its previous-run name), for
# diagnostics; entries vanish with their process handles.
_LogEntry = tuple[Path, tuple[int, int] | None, int]
_log_files: weakref.WeakKeyDictionary[asyncio.subprocess.Process, _LogEntry] = (
    weakref.WeakKeyDictionary()
)

SpawnObserver = Callable[[asyncio.subprocess.Process], object]
_spawn_observers: list[SpawnObserver] = []

_PR_SET_PDEATHSIG = 1
# The signal that children get when the process that spawned them dies; none: they live on.
_parent_death_signal: signal.Signals | None = None


def end_children_with_this_process(signum: signal.Signals = signal.SIGTERM) -> None:
    """From now on, every process spawned from this process's main thread gets ``signum`` when
    this process dies, however it dies (``kill -9`` included), so nothing it started is left
    running without an owner (Linux; elsewhere nothing changes).

    Launches from other threads are left out: the kernel sends the signal when the spawning
    thread ends, and a worker thread may end long before the process.
    """
    global _parent_death_signal
    if sys.platform.startswith("linux"):
        _parent_death_signal = signum


def _parent_death_hook() -> Callable[[], None] | None:
    """What the child runs between fork and exec to tie itself to this process, if anything."""
    signum = _parent_death_signal
    if signum is None or threading.current_thread() is not threading.main_thread():
        return None
    import ctypes  # only processes that tie their children pay for it

    prctl = ctypes.CDLL(None, use_errno=True).prctl  # looked up before the fork, not in the child
    parent = os.getpid()

    def tie_to_parent() -> None:
        if prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0) != 0:
            return  # not fatal: the child then merely outlives its parent
        if os.getppid() != parent:  # the parent died before the tie was made
            os.kill(os.getpid(), signum)

    return tie_to_parent


def add_spawn_observer(observer: SpawnObserver) -> Callable[[], None]:
    """Call ``observer(process)`` for every process spawned from now on; returns the remover.

    Whoever must account for the processes the kernel starts (a supervisor, a test harness)
    learns of each one here, including those launched deep inside the start flow.
    """
    _spawn_observers.append(observer)

    def remove() -> None:
        if observer in _spawn_observers:
            _spawn_observers.remove(observer)

    return remove


def _notify_spawned(process: asyncio.subprocess.Process) -> None:
    for observer in list(_spawn_observers):
        try:
            observer(process)
        except Exception:
            logger.exception("Spawn observer failed", extra={"pid": process.pid})


class SessionLeader(asyncio.subprocess.Process):
    """A spawned process, the leader of a session and process group of its own. Its kill ends the
    group: what it started stays there (a browser's dozen processes), and killing the leader
    alone would leave them running without an owner."""

    def kill(self) -> None:
        # While its handle shows it running it is not yet reaped, so its pid, the group's id,
        # is still its own: the signal cannot reach another process's group.
        if self.returncode is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
                return
            except OSError:
                pass  # no group of its own (it left it), or gone: the process alone
        super().kill()


async def spawn_logged(
    argv: Sequence[str],
    *,
    log_file: Path,
    stdin_data: bytes | None = None,
    env: dict[str, str] | None = None,
    pass_fds: Sequence[int] = (),
    keep_previous_run: bool = False,
) -> SessionLeader:
    """Start ``argv`` in its own session, stdout and stderr appended to ``log_file``; tied to
    this process when ``end_children_with_this_process`` says so. Its handle's ``kill()`` ends
    its process group (``SessionLeader``).

    ``stdin_data`` is written to the child's stdin, which is then closed: secrets travel there
    rather than on the command line, where other users could read them. ``pass_fds`` stay open
    in the child; every other descriptor is closed there. Without ``env`` the child gets this
    process's variables less the user's API key, which no helper needs.

    With ``keep_previous_run`` the log holds this run alone, the run before it kept as its
    previous-run file (``run_logs``): for a log each run of a name writes, one run at a time.
    Something else than a regular file at the log's name is left alone, and the child's output
    goes nowhere.
    """
    if env is None:
        env = helper_environment()
    ensure_private_dir(log_file.parent)
    if keep_previous_run:
        begin_run_log(log_file, dropping=_forget_log)
    fd = open_run_log(log_file)
    log_identity: tuple[int, int] | None = None
    log_start = 0
    try:
        if fd is not None:
            opened = os.fstat(fd)
            log_identity, log_start = (opened.st_dev, opened.st_ino), opened.st_size
        loop = asyncio.get_running_loop()
        transport, protocol = await loop.subprocess_exec(
            lambda: asyncio.subprocess.SubprocessStreamProtocol(limit=_STREAM_LIMIT, loop=loop),
            *[str(arg) for arg in argv],
            stdin=asyncio.subprocess.PIPE if stdin_data is not None else asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.DEVNULL if fd is None else fd,
            stderr=asyncio.subprocess.STDOUT,
            env=env,
            start_new_session=True,
            pass_fds=tuple(pass_fds),
            preexec_fn=_parent_death_hook(),
        )
        process = SessionLeader(transport, protocol, loop)
    finally:
        if fd is not None:
            os.close(fd)
    _log_files[process] = (log_file, log_identity, log_start)
    _notify_spawned(process)
    if stdin_data is not None and process.stdin is not None:
        await _feed_stdin(process, stdin_data)
    return process


def helper_environment() -> dict[str, str]:
    """This process's variables without the user's API key (a gateway or browser has no use for
    it, and a process's environment is readable by every process of the same user)."""
    return {name: value for name, value in os.environ.items() if name != API_KEY_ENV}


async def _feed_stdin(process: asyncio.subprocess.Process, data: bytes) -> None:
    stdin = process.stdin
    assert stdin is not None
    try:
        stdin.write(data)
        await asyncio.wait_for(stdin.drain(), _STDIN_WRITE_TIMEOUT)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the child exited at once; its exit status tells the caller
    except TimeoutError:
        logger.warning("Child process did not read its input", extra={"pid": process.pid})
    finally:
        stdin.close()


def process_log_file(process: object) -> Path | None:
    """Where the process's log is now: its own path, or its previous-run name once a later run
    has begun; None when it is at neither (or the process was not spawned here)."""
    entry = _log_entry(process)
    if entry is None:
        return None
    log_file, identity, _ = entry
    if identity is None:
        return None
    for path in (log_file, previous_run_log(log_file)):
        try:
            found = os.stat(path)
        except OSError:
            continue
        if (found.st_dev, found.st_ino) == identity:
            return path
    return None


def describe_process(process: object) -> str:
    """One line about a process handle: pid, running or exit status, and its log's last lines.

    Used inside failure messages, so it never raises.
    """
    try:
        pid = getattr(process, "pid", None)
        returncode = getattr(process, "returncode", None)
        state = "running" if returncode is None else f"exit_code={returncode}"
        text = f"pid={pid} {state}"
        entry = _log_entry(process)
        log_file = process_log_file(process)
        if entry is not None and log_file is not None:
            text += f" log={log_file}"
            tail = _log_tail(log_file, entry[2])
            if tail:
                text += f" log_tail={tail!r}"
        return text
    except Exception as exc:  # diagnostics must not turn one failure into another
        return f"<no diagnostics: {type(exc).__name__}: {exc}>"


def _forget_log(path: Path) -> None:
    """The log at ``path`` is about to go: the processes that wrote it have no log any more (its
    inode may soon be another file's)."""
    try:
        going = os.stat(path, follow_symlinks=False)
    except OSError:
        return
    for process, (log_file, identity, start) in list(_log_files.items()):
        if identity == (going.st_dev, going.st_ino):
            _log_files[process] = (log_file, None, start)


def _log_entry(process: object) -> _LogEntry | None:
    try:
        return _log_files.get(process)  # type: ignore[call-overload]
    except TypeError:
        return None


def _log_tail(log_file: Path, start: int = 0) -> str:
    try:
        with open(log_file, "rb") as handle:
            handle.seek(0, os.SEEK_END)
            size = handle.tell()
            handle.seek(max(start, size - _LOG_TAIL_BYTES))
            chunk = handle.read()
    except OSError:
        return ""
    lines = [line.strip() for line in chunk.decode("utf-8", "replace").splitlines() if line.strip()]
    return " | ".join(lines[-_LOG_TAIL_LINES:])[-_LOG_TAIL_CHARS:]
