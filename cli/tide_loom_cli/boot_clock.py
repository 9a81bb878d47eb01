"""Time that must not jump: the boot clock, with the id of the boot it counts from.

The wall clock is the user's to set: set back an hour, it shows a time taken a minute ago as
still ahead. The boot clock (``CLOCK_BOOTTIME``, which goes on counting while the machine
sleeps) only goes forward, but starts again at each boot, so a time taken on it is compared on
it within the boot it was taken in, and on the wall clock only across a reboot.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from pathlib import Path

BOOT_ID_FILE = Path("/proc/sys/kernel/random/boot_id")


@dataclass(frozen=True)
class Moment:
    """One instant read on both clocks, in milliseconds."""

    boot_id: str | None  # none where the system does not say which boot this is
    boot_ms: int
    wall_ms: int


def boot_id() -> str | None:
    """This boot's id; none where the system does not give one."""
    try:
        text = BOOT_ID_FILE.read_text(encoding="ascii").strip()
    except (OSError, UnicodeDecodeError):
        return None
    return text or None


def now() -> Moment:
    return Moment(
        boot_id=boot_id(),
        boot_ms=int(time.clock_gettime(time.CLOCK_BOOTTIME) * 1000),
        wall_ms=int(time.time() * 1000),
    )
