"""What a download keeps for the next open, and what it lets go: nothing kept where nothing can
go on (nothing arrived, a full disk, a part of another version or long untouched), and its line
says which; an archive whose compressed stream does not check out to its end installs nothing.
Both ways a start downloads a binary: the kernel's installer and the daemon's cache."""

from __future__ import annotations

import os
import struct
import time

import pytest
from support.binary_installs import INSTALLERS
from support.small_disk import needs_mounts, small_disk
from tide_loom_kernel.application import kept_downloads
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.infrastructure.runtime.file_lock import take_lock_now
from tide_loom_kernel.standin.server import Answer

pytestmark = pytest.mark.usefixtures("no_env_settings")


def _left(paths) -> list[str]:
    return sorted(p.name for p in paths.downloads_dir.iterdir())


@INSTALLERS
async def test_a_download_that_stalls_before_its_body_keeps_nothing_and_says_so(
    standin_server, runtime_paths, monkeypatch, install
):
    monkeypatch.setattr(kept_downloads, "STALL_SECONDS", 0.5)
    standin_server.set_answer("download:kernel", Answer.stall(0))
    url = standin_server.download_url("kernel", "1.0")

    installed, error = await install(runtime_paths, url, "1.0")

    assert not installed
    assert error == (
        f"download of {url} stalled: nothing arrived in 0.5 s; the next open downloads it again"
    )
    assert _left(runtime_paths) == []


def _crc_flipped(archive: bytes) -> bytes:
    crc, size = struct.unpack("<II", archive[-8:])
    return archive[:-8] + struct.pack("<II", crc ^ 1, size)


@INSTALLERS
@pytest.mark.parametrize(
    "damage, problem",
    [
        (_crc_flipped, "CRC check failed"),
        (lambda archive: archive[:-8], "Compressed file ended before the end-of-stream marker"),
    ],
    ids=["another-crc", "trailer-cut-off"],
)
async def test_a_gzipped_archive_is_checked_to_the_end_of_its_stream(
    standin_server, runtime_paths, install, damage, problem
):
    # What lies past the archive's end-of-archive blocks is the stream's own check: a spliced
    # or damaged download fails it there.
    damaged = damage(standin_server.archive("kernel", "1.0"))
    standin_server.set_answer("download:kernel", Answer.reply(200, damaged))

    installed, error = await install(
        runtime_paths, standin_server.download_url("kernel", "1.0"), "1.0"
    )

    assert not installed and problem in error
    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is None
    assert _left(runtime_paths) == []


def _part(paths, binary_type, version, *, days_old=0.0):
    kept = kept_downloads.kept_download(paths, binary_type, version)
    kept.path.write_bytes(b"\0" * 4096)
    kept.info_path.write_text("{}\n")
    then = time.time() - days_old * 24 * 3600
    for path in (kept.path, kept.info_path):
        os.utime(path, (then, then))
    return kept


@INSTALLERS
async def test_the_parts_no_download_goes_on_from_are_swept(standin_server, runtime_paths, install):
    earlier_build = _part(runtime_paths, "kernel", "0.9")
    long_untouched = _part(runtime_paths, "gateway", "2.0", days_old=2)
    other_binary = _part(runtime_paths, "gateway", "3.0", days_old=0.5)
    under_way = _part(runtime_paths, "kernel", "0.8", days_old=2)
    held = take_lock_now(under_way.lock_path, doing="downloading kernel 0.8")
    try:
        installed, error = await install(
            runtime_paths, standin_server.download_url("kernel", "1.0"), "1.0"
        )
    finally:
        os.close(held)

    assert (installed, error) == (True, None)
    for gone in (earlier_build, long_untouched):
        assert not gone.path.exists() and not gone.info_path.exists()
    for kept in (other_binary, under_way):
        assert kept.path.exists() and kept.info_path.exists()


# The build's archive is four times the room left on the disk.
ARCHIVE_PADDING = 8 << 20
ROOM = 2 << 20


@pytest.fixture
def nearly_full_disk(runtime_paths):
    """The runtime root on a small disk of its own with ROOM left; ``free()`` makes room for a
    download and its install."""
    with small_disk(runtime_paths.root, size="32m") as disk:
        stats = os.statvfs(disk.path)
        taken = disk.path / "taken"
        with open(taken, "wb") as filler:
            os.posix_fallocate(filler.fileno(), 0, stats.f_bavail * stats.f_frsize - ROOM)
        disk.free = lambda: taken.unlink()
        yield disk


@needs_mounts
@INSTALLERS
async def test_a_download_cut_by_a_full_disk_is_let_go_and_the_next_starts_afresh(
    standin_server, runtime_paths, nearly_full_disk, install
):
    standin_server.archive_padding = ARCHIVE_PADDING
    url = standin_server.download_url("kernel", "1.0")

    installed, error = await install(runtime_paths, url, "1.0")

    assert not installed
    assert error.startswith(f"download of {url} failed: [Errno 28] No space left on device; ")
    assert error.endswith(
        "was removed so that it does not keep the disk full: the next open downloads it again "
        "once there is room"
    )
    assert _left(runtime_paths) == []

    nearly_full_disk.free()
    installed, error = await install(runtime_paths, url, "1.0")

    assert (installed, error) == (True, None)
    assert [r.headers.get("range") for r in standin_server.requests] == [None, None]
