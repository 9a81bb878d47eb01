"""How long the server may still act on a stealth create that stopped waiting for its answer.

A create records the moment it asked, on the boot clock with the boot's id and on the wall
clock, and the window's length. Within the boot it was recorded in, the boot clock decides:
setting the system clock moves nothing. Across a reboot only the wall clock can, the boot clock
having started again. A window whose start lies ahead of now cannot be believed (the wall clock
was set back since, or the record was changed): it counts as over, and says why.
"""

from __future__ import annotations

import time
from dataclasses import dataclass

from tide_loom_cli.boot_clock import Moment, now


@dataclass(frozen=True)
class WindowState:
    """Where a window stands at one moment."""

    open: bool
    # While open: when it ends, as the wall clock shows time now (what the user reads).
    ends_at_ms: int | None = None
    # Why its recorded times cannot be believed; such a window is not open.
    doubt: str | None = None

    def ends_at_text(self) -> str:
        """When it ends, for a message: the local time and how long from now."""
        if self.ends_at_ms is None:
            return "now"
        left = max(0, round(self.ends_at_ms / 1000 - time.time()))
        ends = time.localtime(self.ends_at_ms / 1000)
        shown = "%H:%M:%S" if ends[:3] == time.localtime()[:3] else "%Y-%m-%d %H:%M:%S"
        return f"{time.strftime(shown, ends)} (in {left} s)"


@dataclass(frozen=True)
class CreateWindow:
    """From the moment a create asked the server, for ``length_ms``."""

    started: Moment
    length_ms: int

    @classmethod
    def from_now(cls, length_seconds: float) -> CreateWindow:
        return cls(now(), int(length_seconds * 1000))

    def state(self, at: Moment | None = None) -> WindowState:
        at = now() if at is None else at
        if self.started.boot_id is not None and self.started.boot_id == at.boot_id:
            clock, started, current = "this boot's clock", self.started.boot_ms, at.boot_ms
        else:
            clock, started, current = "the system clock", self.started.wall_ms, at.wall_ms
        if started > current:
            ahead = (started - current) / 1000
            return WindowState(open=False, doubt=f"it starts {ahead:.0f} s from now by {clock}")
        left = started + self.length_ms - current
        if left <= 0:
            return WindowState(open=False)
        return WindowState(open=True, ends_at_ms=at.wall_ms + left)
