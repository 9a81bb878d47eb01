"""Unpacking a downloaded binary: a zip or tar archive, or a bare executable.

Archives are checked whole before the first byte is written: no member may leave the target
directory or be a link or special file, and the unpacked size must stay within bounds (a small
download must not fill the disk). A bare download must be a program this system can run.
"""

from __future__ import annotations

import gzip
import lzma
import os
import shutil
import tarfile
import zipfile
import zlib
from pathlib import Path

from tide_loom_kernel.infrastructure.binary.executable_format import executable_problem
from tide_loom_kernel.infrastructure.binary.resolver import EXECUTABLE_NAMES

# An archive may unpack to at most this many bytes, and to at most this many times its own size
# once past the floor (small archives of repetitive files compress far better than builds).
MAX_UNPACKED_BYTES = 4 << 30
MAX_EXPANSION_RATIO = 100
EXPANSION_FLOOR_BYTES = 64 << 20
_READ_SIZE = 1 << 20
# What a compressed stream raises for damaged data, a bad check value or an early end.
_STREAM_ERRORS = (gzip.BadGzipFile, zlib.error, lzma.LZMAError, EOFError)


class InstallError(Exception):
    """A downloaded file could not be installed."""


def _check_unpacked_size(source: Path, unpacked: int) -> None:
    """Refuse an archive that would unpack to more than a build plausibly holds."""
    packed = source.stat().st_size
    limit = min(MAX_UNPACKED_BYTES, max(EXPANSION_FLOOR_BYTES, MAX_EXPANSION_RATIO * packed))
    if unpacked > limit:
        raise InstallError(
            f"cannot unpack {source.name}: its {packed} bytes would unpack to {unpacked} bytes, "
            f"over the limit of {limit} bytes"
        )


def _extract_zip(source: Path, target: Path) -> None:
    with zipfile.ZipFile(source) as archive:
        for member in archive.infolist():
            destination = (target / member.filename).resolve()
            if not destination.is_relative_to(target.resolve()):
                raise InstallError(f"archive member escapes the installation: {member.filename}")
        # Reading a member stops at its recorded size, so the records bound what is written.
        _check_unpacked_size(source, sum(member.file_size for member in archive.infolist()))
        archive.extractall(target)
        # zipfile drops permission bits; restore the executable ones the archive records.
        for member in archive.infolist():
            mode = (member.external_attr >> 16) & 0o777
            if mode and not member.is_dir():
                os.chmod(target / member.filename, mode)


def _unsafe_tar_member(member: tarfile.TarInfo) -> str | None:
    """Why ``member`` must not be extracted, or None when it is a plain file or directory."""
    if member.issym() or member.islnk():
        # Links can be chained so that later members are written outside the installation.
        return "is a link"
    if not (member.isreg() or member.isdir()):
        return "is a device, fifo or other special file"
    name = member.name.replace("\\", "/")
    if name.startswith("/") or os.path.isabs(member.name):
        return "has an absolute name"
    if ".." in name.split("/"):
        return "has a '..' component"
    return None


def _extract_tar(source: Path, target: Path) -> None:
    with tarfile.open(source) as archive:
        # Every member is checked before the first is written, so a refused archive leaves
        # nothing behind; the "data" filter stays on as a second guard.
        members = archive.getmembers()
        for member in members:
            reason = _unsafe_tar_member(member)
            if reason is not None:
                raise InstallError(
                    f"cannot unpack {source.name}: archive member {member.name!r} {reason}"
                )
        _check_unpacked_size(source, sum(member.size for member in members if member.isreg()))
        _read_to_the_end(archive)
        archive.extractall(target, filter="data")


def _read_to_the_end(archive: tarfile.TarFile) -> None:
    """Read the stream past the archive's end-of-archive blocks: a compressed one checks its
    trailer only at its very end."""
    while archive.fileobj.read(_READ_SIZE):
        pass


def unpack_download(source: Path, target: Path, binary_type: str) -> None:
    try:
        if zipfile.is_zipfile(source):
            _extract_zip(source, target)
        elif tarfile.is_tarfile(source):
            _extract_tar(source, target)
        else:
            problem = executable_problem(source)
            if problem is not None:
                raise InstallError(
                    "the download is neither a zip or tar archive nor an executable for this "
                    f"system: it is {problem}"
                )
            shutil.copyfile(source, target / EXECUTABLE_NAMES[binary_type][0])
    except (zipfile.BadZipFile, tarfile.TarError, *_STREAM_ERRORS) as exc:
        raise InstallError(f"cannot unpack {source.name}: {exc}") from exc
