"""A small file system of its own mounted on a test's tide-loom root (root only), filled on cue:
a disk that fills while a command runs.

    with small_disk(tide_loom_home) as disk:
        filling_when_asked(server, disk, "PUT")  # full once the server takes a PUT
        ...
        disk.free()
"""

from __future__ import annotations

import os
import shutil
import subprocess
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

needs_mounts = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("mount") is None,
    reason="a small disk of its own needs root to mount",
)


class SmallDisk:
    def __init__(self, path: Path) -> None:
        self.path = path
        self._filler = path / "filler"

    def fill(self) -> None:
        """Nothing more can be written."""
        with open(self._filler, "ab", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\0" * 4096)
            except OSError:
                pass  # full

    def free(self) -> None:
        self._filler.unlink(missing_ok=True)


@contextmanager
def small_disk(path: Path, size: str = "2m", *, noexec: bool = False) -> Iterator[SmallDisk]:
    """``noexec``: mounted so that no program on it may run."""
    path.mkdir(parents=True, exist_ok=True)
    options = f"size={size},mode=700" + (",noexec" if noexec else "")
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], check=True)
    try:
        yield SmallDisk(path)
    finally:
        subprocess.run(["umount", "--lazy", path], check=True)


def filling_when_asked(server, disk: SmallDisk, method: str, path: str = "/v2/browser/") -> None:
    """The disk fills as ``server`` takes a ``method`` request below ``path``."""
    answer = server.dispatch

    def dispatch(request):
        if request.method == method and request.path.startswith(path):
            disk.fill()
        return answer(request)

    server.dispatch = dispatch
