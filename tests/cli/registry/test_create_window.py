"""The window in which the server may still act on a stealth create, read at one moment: the
boot clock decides within the boot the create was recorded in, the wall clock only across a
reboot (or where the system names no boot), and a window that starts ahead of now cannot be
believed."""

from __future__ import annotations

import pytest
from tide_loom_cli.boot_clock import Moment
from tide_loom_cli.registry.create_window import CreateWindow

MINUTE = 60_000
ASKED = Moment(boot_id="boot-1", boot_ms=10 * MINUTE, wall_ms=1_000 * MINUTE)
WINDOW = CreateWindow(ASKED, length_ms=2 * MINUTE)


def later(boot_minutes: float, wall_minutes: float, boot_id: str | None = "boot-1") -> Moment:
    """A moment `boot_minutes` after the create asked by the boot clock, `wall_minutes` by the
    wall clock."""
    return Moment(boot_id, ASKED.boot_ms + int(boot_minutes * MINUTE),
                  ASKED.wall_ms + int(wall_minutes * MINUTE))  # fmt: skip


@pytest.mark.parametrize(
    ("at", "window", "state"),
    [
        (later(1, 1), WINDOW, ("open", 1)),
        (later(3, 3), WINDOW, ("over", None)),
        # The wall clock set back an hour meanwhile: the boot clock still says over.
        (later(3, -57), WINDOW, ("over", None)),
        # Set forward an hour: still open, ending a minute from now as the wall clock reads.
        (later(1, 61), WINDOW, ("open", 1)),
        # Another boot: its clock started again, only the wall clock can tell.
        (later(-9, 1, "boot-2"), WINDOW, ("open", 1)),
        (later(-9, 3, "boot-2"), WINDOW, ("over", None)),
        # No boot named, by the record or by the system: the wall clock.
        (later(3, 1, None), WINDOW, ("open", 1)),
        (later(1, 1), CreateWindow(Moment(None, 0, ASKED.wall_ms), 2 * MINUTE), ("open", 1)),
        # Starts ahead of now: the system clock was set back after a reboot, or the record was
        # changed; within one boot no clock can have written it.
        (later(-9, -60, "boot-2"), WINDOW, ("doubted", "by the system clock")),
        (later(-1, 1), WINDOW, ("doubted", "by this boot's clock")),
    ],
    ids=["open", "over", "wall-set-back", "wall-set-forward", "rebooted-open", "rebooted-over",
         "no-boot-now", "no-boot-recorded", "rebooted-ahead", "ahead-of-this-boot"],
)  # fmt: skip
def test_where_a_window_stands(at, window, state):
    kind, detail = state
    read = window.state(at)
    assert read.open == (kind == "open")
    if kind == "open":
        assert read.ends_at_ms == at.wall_ms + detail * MINUTE and read.doubt is None
    elif kind == "over":
        assert read.ends_at_ms is None and read.doubt is None
    else:
        assert read.doubt is not None and read.doubt.endswith(detail), read.doubt
