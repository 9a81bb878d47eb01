"""Binary downloads that outlive the call that began them: kept, resumed, and taken in turn.

The download of one binary (its type and version) goes into ``downloads/.<type>-<version>-*.part``
under the runtime root, beside what it is a download of (``.part.json``: the URL as logged, the
server's validator of the file and its size). A download ends when it stops making progress,
never at a fixed total that an honest slow one exceeds. One cut short stays, and the next
download of that binary goes on from where it ended with a Range request, when the server
answers for the very same file; anything else starts over, so nothing is ever appended to a
download of another file.

One fetcher at a time holds a binary's turn (a lock file beside the install locks): the daemon's
cache and the kernel's installer, of this process or another. Another fetcher waits for the
turn as long as the holder makes progress, then finds the binary installed or goes on from what
the holder kept.
"""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import json
import logging
import os
import re
import time
from collections.abc import AsyncIterator, Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import urlsplit

import httpx

from tide_loom_kernel.application.unpack_download import InstallError
from tide_loom_kernel.infrastructure.api.api_errors import (
    ApiAnswerTooLargeError,
    ApiTimeoutError,
    url_for_log,
)
from tide_loom_kernel.infrastructure.api.exchange import exchange
from tide_loom_kernel.infrastructure.runtime.file_lock import holder_of_file, take_lock_now
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text, ensure_private_dir
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

logger = logging.getLogger(__name__)

# Read at each download: a download (or a wait for another's) ends once it has made less than
# PROGRESS_BYTES of progress in STALL_SECONDS. A trickle is refused; a slow download is not.
STALL_SECONDS = 30.0
PROGRESS_BYTES = 64 << 10
# A waiter gives a holder whose download is complete this long to install it (local work).
INSTALL_WAIT_SECONDS = 300.0
# How often a waiter looks at the turn and at the holder's download.
WAIT_POLL_SECONDS = 0.2
# Read at each download: the most bytes a download may decode to. Well above any real build's
# archive; a small answer in a content encoding may otherwise inflate to fill the disk.
MAX_DOWNLOAD_BYTES = 1 << 30

_MIB = 1 << 20


class DownloadStalledError(InstallError):
    """A download, or a wait for another fetcher's, that stopped making progress."""


def amount(size: int) -> str:
    """A byte count as a user reads it."""
    if size >= _MIB:
        return f"{size / _MIB:.1f} MB"
    return f"{size >> 10} KB" if size >= 1 << 10 else f"{size} bytes"


@dataclass(frozen=True)
class KeptDownload:
    """Where the download of one binary is kept, and the lock of its turn."""

    label: str  # "kernel 1.0"
    path: Path
    info_path: Path
    lock_path: Path

    def arrived(self) -> int:
        try:
            return self.path.stat().st_size
        except FileNotFoundError:
            return 0

    def announced_size(self) -> int | None:
        size = _read_info(self).get("size")
        return size if isinstance(size, int) else None

    def discard(self) -> None:
        """Drop the download: installed, published, or of no use to the next fetcher."""
        for path in (self.path, self.info_path):
            path.unlink(missing_ok=True)


def check_download_url(url: object) -> None:
    """Refuse what is no HTTP(S) URL with a port that can be reached (``InstallError``)."""
    if not isinstance(url, str) or urlsplit(url).scheme not in ("http", "https"):
        raise InstallError(f"unsupported download URL {url_for_log(str(url))!r}")
    try:
        port_valid = urlsplit(url).port != 0
    except ValueError:  # out of range or not a number
        port_valid = False
    if not port_valid:
        raise InstallError(f"invalid port in download URL {url_for_log(url)!r}")


def kept_download(paths: RuntimePaths, binary_type: str, version: str) -> KeptDownload:
    readable = re.sub(r"[^A-Za-z0-9._-]", "_", f"{binary_type}-{version}")[:64]
    digest = hashlib.sha256(f"{binary_type}:{version}".encode()).hexdigest()[:8]
    name = f"{readable}-{digest}"
    ensure_private_dir(paths.downloads_dir)
    return KeptDownload(
        label=f"{binary_type} {version}",
        path=paths.downloads_dir / f".{name}.part",
        info_path=paths.downloads_dir / f".{name}.part.json",
        lock_path=paths.binaries_dir / ".install-locks" / f"{name}.download.lock",
    )


def _read_info(kept: KeptDownload) -> dict[str, object]:
    try:
        info = json.loads(kept.info_path.read_bytes())
    except (OSError, ValueError):
        return {}
    return info if isinstance(info, dict) else {}


# -- the turn --------------------------------------------------------------------------------


class _TurnWatch:
    """Whether the holder of a turn still makes progress: its download grows, or it installs."""

    def __init__(self, kept: KeptDownload) -> None:
        self._kept = kept
        self._seen = kept.arrived()
        self._since = time.monotonic()
        # The holder's own stall bound ends its download first, and lets go of the turn.
        self._bound = 2 * STALL_SECONDS
        self._said = False

    def check(self) -> None:
        arrived = self._kept.arrived()
        now = time.monotonic()
        if not self._said:
            self._said = True
            logger.info(
                "Waiting for another download of %s, at %s", self._kept.label, amount(arrived)
            )
        if arrived - self._seen >= PROGRESS_BYTES or arrived < self._seen:
            self._seen, self._since = arrived, now
        # With no download under way, or a complete one, the holder installs (local work), or
        # waits for an answer within its own stall bound.
        installing = not self._kept.path.exists() or arrived == self._kept.announced_size()
        bound = INSTALL_WAIT_SECONDS if installing else self._bound
        if now - self._since > bound:
            holder = holder_of_file(self._kept.lock_path, what="the download lock")
            raise DownloadStalledError(
                f"another download of {self._kept.label} ({holder.named()}) has made no "
                f"progress for {bound:g} s, at {amount(arrived)}; let it finish or end it, then "
                "try again"
            )


def _take_turn_now(kept: KeptDownload, doing: str) -> int | None:
    return take_lock_now(kept.lock_path, what="the download lock", doing=doing)


@contextlib.contextmanager
def download_turn(kept: KeptDownload, *, doing: str) -> Iterator[None]:
    """Hold the binary's turn, waited for while its holder makes progress (a blocking wait)."""
    watch = _TurnWatch(kept)
    while (fd := _take_turn_now(kept, doing)) is None:
        watch.check()
        time.sleep(WAIT_POLL_SECONDS)
    try:
        yield
    finally:
        os.close(fd)


@contextlib.asynccontextmanager
async def download_turn_async(kept: KeptDownload, *, doing: str) -> AsyncIterator[None]:
    """``download_turn`` for a coroutine: the loop goes on serving while it waits."""
    watch = _TurnWatch(kept)
    while (fd := _take_turn_now(kept, doing)) is None:
        watch.check()
        await asyncio.sleep(WAIT_POLL_SECONDS)
    try:
        yield
    finally:
        os.close(fd)


# -- the download ----------------------------------------------------------------------------


def _expected_length(response: httpx.Response) -> int | None:
    # With a content encoding the decoded bytes outnumber the announced (encoded) length.
    if "content-length" not in response.headers or "content-encoding" in response.headers:
        return None
    return int(response.headers["content-length"])


def _identity(url: str, response: httpx.Response) -> dict[str, object]:
    """What a kept download is of: only one with a validator and a plain size can go on."""
    etag = response.headers.get("etag")
    return {
        "url": url_for_log(url),
        "etag": etag if etag and not etag.startswith("W/") else None,
        "last_modified": response.headers.get("last-modified"),
        "size": _expected_length(response),
    }


def _validator(info: dict[str, object]) -> str | None:
    value = info.get("etag") or info.get("last_modified")
    return value if isinstance(value, str) else None


def _resumable_from(kept: KeptDownload, url: str) -> tuple[int, dict[str, object]]:
    """How much of the file at ``url`` the kept download holds (0: none to go on from)."""
    info = _read_info(kept)
    arrived = kept.arrived()
    size = info.get("size")
    if (
        info.get("url") != url_for_log(url)
        or _validator(info) is None
        or not isinstance(size, int)
        or not 0 < arrived < size
    ):
        return 0, {}
    return arrived, info


def _continues(response: httpx.Response, start: int, info: dict[str, object]) -> bool:
    """Whether a 206 answer is the rest of the very file kept, from ``start``."""
    if "content-encoding" in response.headers:
        return False
    etag = response.headers.get("etag")
    if info.get("etag") and etag != info["etag"]:
        return False
    size = info["size"]
    return response.headers.get("content-range") == f"bytes {start}-{size - 1}/{size}"


class _Writing:
    """One exchange's body into the kept file, with the progress that keeps it alive."""

    def __init__(self, kept: KeptDownload, url: str, start: int, info: dict[str, object]):
        self.kept, self.url, self.start, self.info = kept, url, start, info
        self.handle = None
        self.total: int | None = None
        self.received = 0  # in this exchange
        self.resumable = False
        self.refused_range = False

    def arrived(self) -> int:
        return self.start + self.received


async def fetch_kept(
    kept: KeptDownload, url: str, *, progress: Callable[[int, int | None], object] | None = None
) -> int:
    """Complete the kept download of ``url`` (in its turn): goes on from what is kept when the
    server answers for the same file, else starts over. Returns the file's size.

    Raises ``DownloadStalledError`` when it stops making progress, ``InstallError`` for an
    answer other than the file, an ``ApiError`` for a failed exchange (an
    ``ApiAnswerTooLargeError`` once it decodes to over ``MAX_DOWNLOAD_BYTES``). A download cut
    short that can go on is kept, and its failure says how much arrived; any other is dropped.
    """
    start, info = _resumable_from(kept, url)
    if not start:
        kept.discard()
    writing = _Writing(kept, url, start, info)
    try:
        await _exchange_into(writing, progress)
    except Exception as exc:
        _close(writing)
        if writing.refused_range:
            kept.discard()
            return await fetch_kept(kept, url, progress=progress)
        failure = _failure(writing, exc)
        if failure is exc:
            raise
        raise failure from exc
    except BaseException:
        _close(writing)
        if not writing.resumable:
            kept.discard()
        raise
    _close(writing)
    return writing.arrived()


def _close(writing: _Writing) -> None:
    if writing.handle is not None:
        writing.handle.close()
        writing.handle = None


def _failure(writing: _Writing, exc: Exception) -> Exception:
    """The error to raise for a download that failed; drops what cannot go on."""
    kept, shown = writing.kept, url_for_log(writing.url)
    if not writing.resumable or isinstance(exc, ApiAnswerTooLargeError):
        kept.discard()
        if isinstance(exc, (TimeoutError, ApiTimeoutError)):
            return DownloadStalledError(
                f"download of {shown} stalled: {_stall_text(writing)}; the next open downloads "
                "it again"
            )
        return exc
    goes_on = (
        f"{amount(writing.arrived())} of {amount(writing.total or 0)} arrived and are kept: "
        "the next open goes on from there"
    )
    if isinstance(exc, (TimeoutError, ApiTimeoutError)):
        stalled = f"download of {shown} stalled: {_stall_text(writing)}"
        return DownloadStalledError(f"{stalled}; {goes_on}")
    return InstallError(f"{exc}; {goes_on}")


def _stall_text(writing: _Writing) -> str:
    if not writing.arrived():
        return f"nothing arrived in {STALL_SECONDS:g} s"
    return f"less than {amount(PROGRESS_BYTES)} arrived in {STALL_SECONDS:g} s"


async def _exchange_into(
    writing: _Writing, progress: Callable[[int, int | None], object] | None
) -> None:
    kept, shown = writing.kept, url_for_log(writing.url)
    headers = {}
    validator = _validator(writing.info)
    if writing.start and validator:
        # A Range applies to the bytes as sent: only a plain answer can go on.
        headers = {
            "Range": f"bytes={writing.start}-",
            "If-Range": validator,
            "Accept-Encoding": "identity",
        }
    loop = asyncio.get_running_loop()
    marked = writing.start

    def receive(response: httpx.Response) -> Callable[[bytes], None]:
        logger.info("GET %s -> %d", shown, response.status_code)
        if writing.start and response.status_code == 206:
            if not _continues(response, writing.start, writing.info):
                writing.refused_range = True
                raise InstallError(f"download of {shown} answered a part of another file")
            writing.total = int(writing.info["size"])
            writing.handle = open(kept.path, "ab")  # noqa: SIM115 - closed by the caller
        elif response.status_code == 200:
            writing.start = 0
            writing.info = _identity(writing.url, response)
            writing.total = writing.info["size"]
            writing.resumable = _validator(writing.info) is not None and writing.total is not None
            writing.handle = open(kept.path, "wb")  # noqa: SIM115 - closed by the caller
            atomic_write_text(kept.info_path, json.dumps(writing.info) + "\n")
        elif response.status_code == 416 and writing.start:
            writing.refused_range = True
            raise InstallError(f"download of {shown} answered HTTP 416")
        else:
            raise InstallError(f"download of {shown} answered HTTP {response.status_code}")
        writing.resumable = writing.resumable or bool(writing.start)
        return take

    def take(piece: bytes) -> None:
        nonlocal marked
        writing.handle.write(piece)
        writing.received += len(piece)
        if writing.arrived() - marked >= PROGRESS_BYTES:
            marked = writing.arrived()
            watchdog.reschedule(loop.time() + STALL_SECONDS)
        if progress is not None:
            progress(writing.arrived(), writing.total)

    async with asyncio.timeout(STALL_SECONDS) as watchdog:
        await exchange(
            "GET",
            writing.url,
            request=f"download of {shown}",
            seconds=None,
            timed_out=f"download of {shown} stalled",
            limit=MAX_DOWNLOAD_BYTES - writing.start,
            step_seconds=STALL_SECONDS,
            headers=headers,
            follow_redirects=True,
            receiver=receive,
        )
    writing.handle.flush()
    if writing.total is not None and writing.arrived() != writing.total:
        raise InstallError(f"download truncated: {writing.arrived()} of {writing.total} bytes")
