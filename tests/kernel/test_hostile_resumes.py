"""A download cut once, then resumed against a host that answers the Range as a server ignoring
If-Range, or a proxy in front of one, may: whatever it answers, the file it serves by then is
what installs (never one spliced of two), and a download making steady progress is never cut as
stalled. Both ways a start downloads a binary: the kernel's installer and the daemon's cache."""

from __future__ import annotations

import hashlib
import json
import random

import pytest
from support.binary_installs import INSTALLERS, install_with_daemon
from support.resume_front import Answer, Build, ResumeFront, encoded, rest, whole
from tide_loom_cli.command_daemon import downloads
from tide_loom_kernel.application import kept_downloads
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver

pytestmark = pytest.mark.usefixtures("no_env_settings")

# Scaled down: 2 s and 16 KB for the stall bounds of 30 s and 64 KB. Every answer after the cut
# comes at a pace that makes the progress asked for sixteen times over, yet a download that
# counted its progress from the part kept would see none before the stall bound ends it.
STALL_SECONDS = 2.0
PROGRESS_BYTES = 16 << 10
SIZE = 512 << 10
CUT = 384 << 10
RATE = 128 << 10


def _program(build: str) -> bytes:
    """A bare program of SIZE bytes; two builds differ in their first line after the "#!"."""
    head = f"#!/bin/sh\n# build {build}\n".encode()
    padding = random.Random(7).randbytes((SIZE - len(head)) // 2).hex().encode()
    text = head + b"# " + padding
    return text[: SIZE - 1] + b"\n"


FILE_A = _program("A")
FILE_B = _program("B")
STRONG_A = Build(FILE_A, etag='"a-1"')
DATED_A = Build(FILE_A, last_modified="Mon, 02 Jun 2025 10:00:00 GMT")
DATED_B = Build(FILE_B, last_modified="Tue, 03 Jun 2025 10:00:00 GMT")


def _more_than_the_range(build: Build, start: int, *, length_said: bool) -> Answer:
    answer = rest(build, start)
    answer.body += b"# and more\n" * 64
    answer.length_said = length_said
    return answer


def _wrong_content_range(build: Build, start: int) -> Answer:
    answer = rest(build, start)
    answer.headers["Content-Range"] = f"bytes {start + 1}-{SIZE - 1}/{SIZE}"
    return answer


# (first build, the build served by the resume, the resume's answer)
ROWS = {
    "a-200-to-the-range": (STRONG_A, STRONG_A, whole),
    "a-206-of-another-file-with-another-last-modified": (DATED_A, DATED_B, rest),
    "a-206-of-another-file-with-no-validator": (
        DATED_A, DATED_B, lambda build, start: rest(build, start, validators={}),
    ),
    "a-206-with-a-wrong-content-range": (STRONG_A, STRONG_A, _wrong_content_range),
    "a-416": (STRONG_A, STRONG_A, lambda build, start: Answer(416, headers=build.validators())),
    "an-encoded-206": (STRONG_A, STRONG_A, lambda build, start: encoded(rest(build, start))),
    "more-than-the-range": (
        STRONG_A, STRONG_A,
        lambda build, start: _more_than_the_range(build, start, length_said=True),
    ),
    "more-than-the-range-its-length-unsaid": (
        STRONG_A, STRONG_A,
        lambda build, start: _more_than_the_range(build, start, length_said=False),
    ),
}  # fmt: skip


def _sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@INSTALLERS
@pytest.mark.parametrize("first, then, resume", ROWS.values(), ids=ROWS.keys())
async def test_a_resume_installs_the_file_served_whatever_the_host_answers(
    runtime_paths, monkeypatch, install, first, then, resume
):
    monkeypatch.setattr(kept_downloads, "STALL_SECONDS", STALL_SECONDS)
    monkeypatch.setattr(kept_downloads, "PROGRESS_BYTES", PROGRESS_BYTES)
    with ResumeFront(first, then=then, resume=resume, cut_at=CUT, rate=RATE) as front:
        installed, error = await install(runtime_paths, front.url, "1.0")
        assert not installed
        assert error.endswith(
            f"{kept_downloads.amount(CUT)} of {kept_downloads.amount(SIZE)} arrived and are "
            "kept: the next open goes on from there"
        )

        installed, error = await install(runtime_paths, front.url, "1.0")

        assert (installed, error) == (True, None)
        assert front.ranges[:2] == [None, f"bytes={CUT}-"]
    executable = BinaryResolver(runtime_paths).resolve_kernel("1.0")
    assert _sha256(executable.read_bytes()) == _sha256(then.body)
    assert list(runtime_paths.downloads_dir.iterdir()) == []
    if install is install_with_daemon:
        # The cache vouches for the file served, never for a splice.
        [entry] = downloads.cache_dir_for(runtime_paths.root).glob("*.json")
        assert json.loads(entry.read_text())["sha256"] == _sha256(then.body)
