"""Which mount a folder lies under, as the mount table writes it: what a warning about a noexec
file system names."""

from __future__ import annotations

import pytest
from tide_loom_kernel.infrastructure.binary.noexec import mount_point_of

TABLE = "\n".join(
    [
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw",
        "40 28 0:41 / /mnt/a rw,noexec,relatime - tmpfs tmpfs rw",
        "41 28 0:42 / /mnt/my\\040disk rw,noexec,relatime - tmpfs tmpfs rw",
        "42 40 0:43 / /mnt/a/deeper rw,relatime - tmpfs tmpfs rw",
        "oddly short line",
    ]
)


@pytest.mark.parametrize(
    "path, point",
    [
        ("/mnt/a/kernel", "/mnt/a"),
        ("/mnt/a", "/mnt/a"),
        ("/mnt/ab/kernel", "/"),  # a name that only starts like a mount point
        ("/mnt/my disk/kernel", "/mnt/my disk"),  # spaces are escaped in the table
        ("/mnt/a/deeper/kernel", "/mnt/a/deeper"),  # the innermost
        ("/home/user/.tide-loom/kernel", "/"),
    ],
)
def test_a_folder_lies_under_the_innermost_mount_that_holds_it(path, point):
    assert mount_point_of(path, TABLE) == point
