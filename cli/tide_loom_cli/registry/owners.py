"""Which process owns a piece of unfinished registry work, and whether that process still runs.

An owner is the process id together with the process's start time, so a later process that
reuses the id is not taken for the owner.
"""

from __future__ import annotations

import os

from tide_loom_kernel.infrastructure.runtime.process_util import (
    pid_exists,
    process_start_time,
)


def current_owner() -> str:
    return f"{os.getpid()}:{process_start_time(os.getpid()) or ''}"


def owner_alive(owner: str) -> bool:
    pid_text, _, started = owner.partition(":")
    try:
        pid = int(pid_text)
    except ValueError:
        return False
    if started:
        return process_start_time(pid) == started
    return pid_exists(pid)
