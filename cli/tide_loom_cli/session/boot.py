"""The boot a recorded pid belongs to.

A pid and its start time (in clock ticks since boot) name one process within one boot only:
after a reboot the same pid may start at the same tick. The files of a session's server record
the boot they were written in, and a file of another boot names no process of ours.

Light to load: the listing reads it.
"""

from __future__ import annotations

import functools

_BOOT_ID = "/proc/sys/kernel/random/boot_id"


@functools.cache
def this_boot() -> str | None:
    """This boot's id; none where the system does not tell it (then no file can be told apart
    from another boot's by it)."""
    try:
        with open(_BOOT_ID, "rb") as source:  # bytes: no codec to load while an open runs
            return source.read().decode("ascii", "replace").strip() or None
    except OSError:
        return None


def in_this_boot(boot_id: str | None) -> bool:
    """Whether a file that recorded ``boot_id`` was written in this boot."""
    return boot_id == this_boot()
