"""Process helpers keyed by pid."""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence


def pid_exists(pid: int | None) -> bool:
    """Whether a process with this pid is alive (a zombie awaiting its parent counts as dead)."""
    if pid is None or isinstance(pid, bool) or pid <= 0:
        # 0 and negative pids address process groups, never one process.
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # it exists but belongs to someone else
    return not _is_zombie(pid)


def _stat_fields(pid: int) -> list[bytes] | None:
    """The fields of ``/proc/<pid>/stat`` from the state on; none where it cannot be read."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            stat = handle.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses; the state follows the last ")".
    return stat.rpartition(b")")[2].split()


def _is_zombie(pid: int) -> bool:
    if not sys.platform.startswith("linux"):
        return False
    fields = _stat_fields(pid)
    return bool(fields) and fields[0] == b"Z"


def process_stopped(pid: int) -> bool:
    """Whether process ``pid`` is stopped (SIGSTOP, Ctrl-Z) or held by a tracer: it serves
    nothing until it is continued."""
    fields = _stat_fields(pid)
    return bool(fields) and fields[0] in (b"T", b"t")


def process_start_time(pid: int) -> str | None:
    """The running process's start time in clock ticks since boot: with the pid, it names one
    process even after the pid is reused. None when there is no such process, it has ended (a
    zombie waiting for its parent), or it cannot be read."""
    fields = _stat_fields(pid)
    if fields is None or len(fields) <= 19 or fields[0] in (b"Z", b"X"):
        return None
    return fields[19].decode("ascii")


def process_session(pid: int) -> tuple[int, int] | None:
    """(session id, start time in clock ticks since boot) of the running process ``pid``; none
    as ``process_start_time`` gives none."""
    fields = _stat_fields(pid)
    if fields is None or len(fields) <= 19 or fields[0] in (b"Z", b"X"):
        return None
    try:
        return int(fields[3]), int(fields[19])
    except ValueError:
        return None


def process_age(pid: int) -> float | None:
    """Seconds the running process has run; none where ``process_start_time`` gives none or the
    time since boot cannot be read."""
    started = process_start_time(pid)
    if started is None:
        return None
    try:
        with open("/proc/uptime", "rb") as handle:
            uptime = float(handle.read().split()[0])
        ticks_per_second = os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None
    return max(0.0, uptime - int(started) / ticks_per_second)


def same_process(pid: int | None, started: str | None) -> bool:
    """Whether ``pid`` still runs the process whose start time was recorded as ``started`` (see
    ``process_start_time``), not a later one that reused the number.

    A pid recorded without its start time proves nothing: false, as where start times cannot be
    read (no /proc).
    """
    if pid is None or isinstance(pid, bool) or pid <= 0 or not started:
        return False
    return process_start_time(pid) == started


def process_arguments(pid: int) -> list[str] | None:
    """The command line of process ``pid``, word by word; none when it cannot be read (the
    process is gone, or there is no /proc). Bytes that are not UTF-8 come back as the file
    system's escapes, as ``sys.argv`` has them."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as handle:
            raw = handle.read()
    except OSError:
        return None
    if not raw:
        return []  # a zombie, or a kernel thread
    return [os.fsdecode(word) for word in raw.removesuffix(b"\0").split(b"\0")]


def runs_arguments(pid: int, words: Sequence[str]) -> bool:
    """Whether the command line of process ``pid`` holds ``words`` one after the other, each
    as a whole argument: "br-0001" is neither "br-00010" nor a part of "open br-0001 ..."."""
    arguments = process_arguments(pid)
    if not arguments or not words:
        return False
    words = list(words)
    width = len(words)
    return any(arguments[i : i + width] == words for i in range(len(arguments) - width + 1))
