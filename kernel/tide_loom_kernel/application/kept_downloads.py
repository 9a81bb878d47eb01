"""Binary downloads that outlive the call that began them: kept, resumed, and taken in turn.

The download of one binary (its type and version) goes into ``downloads/.<type>-<version>-*.part``
under the runtime root, beside what it is a download of (``.part.json``: the URL as logged, the
server's validator of the file and its size). A download ends when the answer under way stops
making progress, never at a fixed total that an honest slow one exceeds. One cut short stays,
and the next download of that binary goes on from where it ended with a Range request, when the
server proves the answer is the rest of the very same file (the strong ETag kept, or the
Last-Modified kept, on a plain 206 of exactly the range asked); anything else starts over, so
nothing is ever appended to a download of another file. What cannot go on is let go: a part cut
by a full disk, and the parts of another version of a binary or untouched for a day.

One fetcher at a time holds a binary's turn (a lock file beside the install locks): the daemon's
cache and the kernel's installer, of this process or another. Another fetcher waits for the
turn as long as the holder makes progress, then finds the binary installed or goes on from what
the holder kept. A wait that gave up on a holder is not waited again in this process while that
holder has not moved: the daemon's cache and then the kernel's installer wait once in all.
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import hashlib
import json
import logging
import os
import re
import threading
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
from tide_loom_kernel.infrastructure.runtime.file_lock import (
    holder_of_file,
    remove_lock_file,
    take_lock_now,
)
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text, ensure_private_dir
from tide_loom_kernel.infrastructure.runtime.lock_holder import LockHolder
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
# A part of another binary left untouched this long (seconds) belongs to no download under way.
STALE_PART_SECONDS = 24 * 3600.0

_MIB = 1 << 20
_PART_SUFFIX = ".part"
_INFO_SUFFIX = ".part.json"
# A write that failed for these has no room to go on in: what arrived only keeps the disk full.
_NO_ROOM = (errno.ENOSPC, errno.EDQUOT)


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

    binary_type: str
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
    ensure_private_dir(paths.downloads_dir)
    return _kept_named(
        paths.downloads_dir,
        paths.binaries_dir / ".install-locks",
        f"{readable}-{digest}",
        binary_type=binary_type,
        label=f"{binary_type} {version}",
    )


def _kept_named(
    folder: Path, locks: Path, name: str, *, binary_type: str, label: str
) -> KeptDownload:
    return KeptDownload(
        binary_type=binary_type,
        label=label,
        path=folder / f".{name}{_PART_SUFFIX}",
        info_path=folder / f".{name}{_INFO_SUFFIX}",
        lock_path=locks / f"{name}.download.lock",
    )


def _read_info(kept: KeptDownload) -> dict[str, object]:
    try:
        info = json.loads(kept.info_path.read_bytes())
    except (OSError, ValueError):
        return {}
    return info if isinstance(info, dict) else {}


# -- the turn --------------------------------------------------------------------------------

# The holders a wait for a binary's turn gave up on in this process, by lock file: the holder's
# pid, how much of its download had arrived, and the bound it had exceeded. A later wait finding
# that holder where it was ends at once: a start waits once for a stopped download, not once in
# the daemon's cache and again in the kernel's installer.
_given_up: dict[Path, tuple[int, int, float]] = {}
_given_up_guard = threading.Lock()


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
            self._end_if_given_up_on(arrived)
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
            if holder.pid is not None:
                with _given_up_guard:
                    _given_up[self._kept.lock_path] = (holder.pid, arrived, bound)
            raise self._stalled(holder, bound, arrived)

    def _end_if_given_up_on(self, arrived: int) -> None:
        with _given_up_guard:
            given_up = _given_up.get(self._kept.lock_path)
        if given_up is None or given_up[1] != arrived:
            return
        holder = holder_of_file(self._kept.lock_path, what="the download lock")
        if holder.pid == given_up[0]:
            raise self._stalled(holder, given_up[2], arrived)

    def _stalled(self, holder: LockHolder, bound: float, arrived: int) -> DownloadStalledError:
        return DownloadStalledError(
            f"another download of {self._kept.label} ({holder.named()}) has made no "
            f"progress for {bound:g} s, at {amount(arrived)}; let it finish or end it, then "
            "try again"
        )


def _take_turn_now(kept: KeptDownload, doing: str) -> int | None:
    fd = take_lock_now(kept.lock_path, what="the download lock", doing=doing)
    if fd is not None:
        with _given_up_guard:
            _given_up.pop(kept.lock_path, None)
        _sweep_stale_parts(kept)
    return fd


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


# -- letting go of what cannot go on ---------------------------------------------------------


def _sweep_stale_parts(kept: KeptDownload) -> None:
    """Drop the parts no download will go on from, ``kept``'s turn held: another version's of
    its binary, and any untouched for a day. A part whose own turn is held is being written."""
    folder = kept.path.parent
    try:
        names = {
            entry.name.removeprefix(".").removesuffix(_INFO_SUFFIX).removesuffix(_PART_SUFFIX)
            for entry in os.scandir(folder)
            if entry.name.startswith(".") and entry.name.endswith((_PART_SUFFIX, _INFO_SUFFIX))
        }
    except OSError:
        return
    own = kept.path.name.removeprefix(".").removesuffix(_PART_SUFFIX)
    for name in sorted(names - {own}):
        # Named "<type>-<version>-<digest>", and no binary type has a "-" in it.
        binary_type = name.partition("-")[0]
        other = _kept_named(
            folder, kept.lock_path.parent, name, binary_type=binary_type, label=name
        )
        if other.binary_type == kept.binary_type or _untouched_for_a_day(other):
            _let_go(other, doing=f"sweeping stale downloads for {kept.label}")


def _untouched_for_a_day(kept: KeptDownload) -> bool:
    cutoff = time.time() - STALE_PART_SECONDS
    for path in (kept.path, kept.info_path):
        with contextlib.suppress(FileNotFoundError):
            if path.stat().st_mtime > cutoff:
                return False
    return True


def _let_go(kept: KeptDownload, *, doing: str) -> None:
    try:
        fd = take_lock_now(kept.lock_path, what="the download lock", doing=doing)
    except OSError:
        logger.debug("Could not take the turn of a stale download", exc_info=True)
        return
    if fd is None:
        return  # under way
    try:
        kept.discard()
        remove_lock_file(kept.lock_path)
        logger.info("Dropped a stale download", extra={"path": str(kept.path)})
    except OSError:
        logger.debug("Could not drop a stale download", exc_info=True)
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
    """Whether a 206 answer is proven the rest of the very file kept, from ``start``: it
    carries the strong ETag kept, or (none contradicting it) the Last-Modified kept, and is the
    plain bytes of exactly the range asked. A server may ignore If-Range and answer a 206 of
    another file all the same."""
    headers = response.headers
    if "content-encoding" in headers:
        return False
    etag, modified = headers.get("etag"), headers.get("last-modified")
    if info.get("etag") and etag:
        same_file = etag == info["etag"]
    else:
        same_file = bool(info.get("last_modified")) and modified == info["last_modified"]
    size = int(info["size"])
    length = headers.get("content-length")
    return (
        same_file
        and headers.get("content-range") == f"bytes {start}-{size - 1}/{size}"
        and (length is None or length == str(size - start))
    )


class _StartOver(InstallError):
    """An answer to a Range that is not the rest of the file kept: the part is of no use."""


class _Writing:
    """One exchange's body into the kept file, with the progress that keeps it alive."""

    def __init__(self, kept: KeptDownload, url: str, start: int, info: dict[str, object]):
        self.kept, self.url, self.start, self.info = kept, url, start, info
        self.handle = None
        self.total: int | None = None
        self.received = 0  # in this exchange
        self.resumable = False

    def arrived(self) -> int:
        return self.start + self.received

    def can_go_on(self) -> bool:
        """Whether what is kept is a part of the file that the next download can go on from."""
        return self.resumable and self.total is not None and 0 < self.arrived() < self.total

    def close(self) -> None:
        if self.handle is not None:
            handle, self.handle = self.handle, None
            handle.close()


async def fetch_kept(
    kept: KeptDownload, url: str, *, progress: Callable[[int, int | None], object] | None = None
) -> int:
    """Complete the kept download of ``url`` (in its turn): goes on from what is kept when the
    server proves its answer the rest of the same file, else starts over. Returns the file's
    size.

    Raises ``DownloadStalledError`` when it stops making progress, ``InstallError`` for an
    answer other than the file, an ``ApiError`` for a failed exchange (an
    ``ApiAnswerTooLargeError`` once it decodes to over ``MAX_DOWNLOAD_BYTES``). A download cut
    short that can go on is kept, and its failure says how much arrived; any other is dropped,
    one cut by a full disk too (its failure says so).
    """
    start, info = _resumable_from(kept, url)
    if not start:
        kept.discard()
    writing = _Writing(kept, url, start, info)
    try:
        await _exchange_into(writing, progress)
    except Exception as exc:
        cause = _close_failed(writing, exc)
        if isinstance(cause, _StartOver):
            logger.info("%s; downloading it whole", cause)
            kept.discard()
            return await fetch_kept(kept, url, progress=progress)
        failure = _failure(writing, cause)
        if failure is exc:
            raise
        raise failure from cause
    except BaseException as exc:
        if _close_failed(writing, exc) is not exc or not writing.can_go_on():
            kept.discard()
        raise
    writing.close()
    return writing.arrived()


def _close_failed(writing: _Writing, exc: BaseException) -> BaseException:
    """Close the file of a download that failed with ``exc``; what it failed for: a full disk
    that the writes still buffered found, else ``exc``."""
    try:
        writing.close()
    except OSError as closing:
        if _no_room(closing):
            return closing
        logger.debug("Closing a failed download failed", exc_info=True)
    return exc


def _no_room(exc: BaseException) -> bool:
    seen: set[int] = set()
    cause: BaseException | None = exc
    while cause is not None and id(cause) not in seen:
        if isinstance(cause, OSError) and cause.errno in _NO_ROOM:
            return True
        seen.add(id(cause))
        cause = cause.__cause__ or cause.__context__
    return False


def _failure(writing: _Writing, exc: Exception) -> Exception:
    """The error to raise for a download that failed; drops what cannot go on."""
    kept, shown = writing.kept, url_for_log(writing.url)
    if _no_room(exc):
        kept.discard()
        let_go = (
            f"what arrived ({amount(writing.arrived())}) was removed so that it does not keep "
            "the disk full"
            if writing.arrived()
            else "nothing of it is kept"
        )
        return InstallError(
            f"download of {shown} failed: {exc}; {let_go}: the next open downloads it again "
            "once there is room"
        )
    if not writing.can_go_on() or isinstance(exc, ApiAnswerTooLargeError):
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
    if not writing.received:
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
    # Progress is what this answer delivered: one that starts over begins again at nothing.
    marked = 0

    def receive(response: httpx.Response) -> Callable[[bytes], None]:
        logger.info("GET %s -> %d", shown, response.status_code)
        if writing.start and response.status_code == 206:
            if not _continues(response, writing.start, writing.info):
                raise _StartOver(
                    f"download of {shown} answered a part that is not the rest of the file kept"
                )
            writing.total = int(writing.info["size"])
            writing.resumable = True
            writing.handle = open(kept.path, "ab")  # noqa: SIM115 - closed by the caller
        elif response.status_code == 200:
            writing.start = 0
            writing.info = _identity(writing.url, response)
            writing.total = writing.info["size"]
            writing.resumable = _validator(writing.info) is not None and writing.total is not None
            writing.handle = open(kept.path, "wb")  # noqa: SIM115 - closed by the caller
            atomic_write_text(kept.info_path, json.dumps(writing.info) + "\n")
        elif response.status_code == 416 and writing.start:
            raise _StartOver(f"download of {shown} answered HTTP 416 to the range asked")
        else:
            raise InstallError(f"download of {shown} answered HTTP {response.status_code}")
        return take

    def take(piece: bytes) -> None:
        nonlocal marked
        if writing.start and writing.arrived() + len(piece) > writing.total:
            raise _StartOver(f"download of {shown} answered more than the range asked")
        writing.handle.write(piece)
        writing.received += len(piece)
        if writing.received - marked >= PROGRESS_BYTES:
            marked = writing.received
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
