"""Who holds a lock file: each holder writes one line into the file while it holds it, its pid
and what it does (what it runs, when its caller says nothing), and a refused waiter reads it back,
checked against the process the kernel names as the holder.

What a process runs is shown without its arguments' values: the line outlives the command in
the file (and in every other lock a sweep visits), and a refusal shows it to another command,
while a value may be a password (a proxy URL's, say)."""

from __future__ import annotations

import os
import re
import shlex
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.process_util import process_arguments


@dataclass(frozen=True, slots=True)
class LockHolder:
    """Who holds a lock: its pid and what it does (none and empty where that cannot be told)."""

    pid: int | None
    doing: str

    def named(self) -> str:
        """Says "process 12, deleting it", "process 12" or "another process"."""
        if self.pid is None:
            return "another process"
        return f"process {self.pid}, {self.doing}" if self.doing else f"process {self.pid}"


# What a holder writes into the lock file while it holds the lock, at most.
_HOLDER_BYTES = 200


_PYTHON = re.compile(r"python[0-9.]*")
# The name of a script or module Python runs.
_PROGRAM_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_.-]*")
# A word that names a command ("browser", "delete"), before the first option: lower-case words
# only, since a key or a token given by position has digits or capitals as a rule.
_COMMAND_WORD = re.compile(r"[a-z]+(-[a-z]+)*")
_OPTION_NAME = re.compile(r"--?[A-Za-z0-9][A-Za-z0-9_-]*")


def shown_command(words: Sequence[str]) -> str:
    """What the command line ``words`` runs, fit to keep in a file and show to another command:
    its program's name (the script's or the module's when Python runs one), the words that name
    its command, and its options' names, never a value. Which words are values cannot be told
    from the line alone (``--proxy URL``, ``--password X``), so from the first word that is no
    command word on, only options' names stay: ``--opt=value`` as ``--opt``, ``-pVALUE`` as
    ``-p``; nothing after ``--``."""
    if not words:
        return ""
    shown, rest = [Path(words[0]).name], list(words[1:])
    if _PYTHON.fullmatch(shown[0]) and rest:
        if rest[0] == "-m" and len(rest) > 1 and _PROGRAM_NAME.fullmatch(rest[1]):
            shown, rest = [*shown, *rest[:2]], rest[2:]
        elif _PROGRAM_NAME.fullmatch(Path(rest[0]).name):
            shown, rest = [Path(rest[0]).name], rest[1:]
    naming = True
    for word in rest:
        if word == "--":
            break
        name = word.partition("=")[0]
        if _OPTION_NAME.fullmatch(name):
            naming = False
            shown.append(name if name.startswith("--") else name[:2])
        elif naming and _COMMAND_WORD.fullmatch(word):
            shown.append(word)
        else:
            naming = False
    return shlex.join(shown)


def _running(words: Sequence[str]) -> str:
    return f"running {shown_command(words)}" if words else ""


def say_holder(fd: int, doing: str | None) -> None:
    """Best effort: a waiter refused only words itself from it."""
    line = f"{os.getpid()} {doing or _running(sys.orig_argv) or 'running python'}"
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, line.encode("utf-8", "replace")[:_HOLDER_BYTES], 0)
    except OSError:
        pass


def _holder_said(fd: int) -> LockHolder:
    try:
        said = os.pread(fd, _HOLDER_BYTES, 0).decode("utf-8", "replace")
    except OSError:
        said = ""
    pid, _, doing = said.partition(" ")
    if not pid.isdigit():
        return LockHolder(None, "")
    return LockHolder(int(pid), doing.strip())


def _locking_pid(fd: int) -> int | None:
    """The process whose ``flock`` holds ``fd``'s file, as the kernel lists it in /proc/locks;
    none where it cannot tell."""
    try:
        info = os.fstat(fd)
        with open("/proc/locks", "rb") as listing:  # bytes: no codec to load during an open
            lines = listing.read().decode("ascii", "replace").splitlines()
    except OSError:
        return None
    file = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    for line in lines:
        # "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line
        # has "->" in the second field.
        fields = line.split()
        if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == file:
            return int(fields[4]) if fields[4].isdigit() and fields[4] != "0" else None
    return None


def _command_of(pid: int) -> str:
    """What process ``pid`` runs, as /proc shows it; empty where it cannot be read."""
    words = process_arguments(pid) or []
    shown = [os.fsencode(word).decode("utf-8", "replace") for word in words]
    return _running(shown)[:_HOLDER_BYTES]


def holder_of(fd: int) -> LockHolder:
    """Who holds the lock of the file (or folder) open on ``fd``: the process the kernel names,
    with what it said it does, or else what it runs (a holder stopped before it could say is
    named all the same)."""
    said = _holder_said(fd)
    pid = _locking_pid(fd)
    if pid is None or pid == said.pid:
        return said
    return LockHolder(pid, _command_of(pid))
