"""Binary installs: resolver, installer, kernel integrity and the daemon's download cache."""

from __future__ import annotations

import asyncio
import fcntl
import io
import logging
import os
import platform
import shutil
import tarfile
import threading
import zipfile
from pathlib import Path

import pytest
from support.builders import tar_archive, zip_archive
from support.lock_holders import holding_processes
from tide_loom_cli.command_daemon import downloads
from tide_loom_cli.command_daemon.downloads import ensure_download_task_installed
from tide_loom_kernel.application import install_binary, kept_downloads, unpack_download
from tide_loom_kernel.application.install_binary import (
    InstallBinaryService,
    InstallError,
    ProgressTracker,
    install_binary_file,
)
from tide_loom_kernel.application.kernel_integrity import (
    INTEGRITY_MARKER,
    clear_integrity_marker,
    verify_kernel_integrity,
)
from tide_loom_kernel.domain.error_codes import ErrorCode
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.infrastructure.runtime.environment import reading_environ
from tide_loom_kernel.standin.httpd import TRICKLE_BODY, TRICKLE_HEADERS, RecordingHttpServer

pytestmark = pytest.mark.usefixtures("no_env_settings")

EXECUTABLE = b"#!/bin/sh\necho kernel\n"


# What a broken server may send in place of a build.
ERROR_PAGE = b"<html><body>502 Bad Gateway</body></html>\n"
# An ELF header (64-bit, little-endian) for a processor this machine is not.
FOREIGN_ELF = (
    b"\x7fELF\x02\x01\x01"
    + bytes(11)
    + ((62 if platform.machine().lower() in ("aarch64", "arm64") else 183).to_bytes(2, "little"))
    + bytes(44)
)
NATIVE_PROGRAM = Path(os.path.realpath(shutil.which("true") or "/bin/true"))

KERNEL_FILES = {"kernel-1.0/chrome": EXECUTABLE, "kernel-1.0/resources/data.pak": b"x" * 100}
NO_EXECUTABLE_ZIP = zip_archive({"a": b"a", "b": b"b"})


@pytest.mark.parametrize(
    "artifact, executable",
    [
        (zip_archive(KERNEL_FILES), "kernel-1.0/chrome"),
        (tar_archive(KERNEL_FILES), "kernel-1.0/chrome"),
        (EXECUTABLE, "tide-loom-kernel"),
        (NATIVE_PROGRAM.read_bytes(), "tide-loom-kernel"),
    ],
    ids=["zip", "tar.gz", "bare", "bare-native"],
)
def test_resolver_sees_a_new_install(runtime_paths, tmp_path, artifact, executable):
    resolver = BinaryResolver(runtime_paths)
    assert resolver.resolve_kernel("1.0") is None

    source = tmp_path / "download"
    source.write_bytes(artifact)
    installed = install_binary_file(runtime_paths, "kernel", "1.0", source)

    assert resolver.resolve_kernel("1.0") == installed
    assert installed == runtime_paths.kernel_dir("1.0") / executable
    assert os.access(installed, os.X_OK)
    assert resolver.resolve_kernel("2.0") is None and resolver.resolve_gateway("1.0") is None
    assert verify_kernel_integrity(runtime_paths.kernel_dir("1.0")) == (True, [])


def test_resolver_ignores_broken_installs(runtime_paths):
    resolver = BinaryResolver(runtime_paths)
    install_dir = runtime_paths.binary_dir("gateway", "3.0")
    install_dir.mkdir(parents=True)
    for manifest in ("{broken", '{"executable": "../../../../etc/passwd"}', '{"executable": "gw"}'):
        (install_dir / "install.json").write_text(manifest)
        assert resolver.resolve_gateway("3.0") is None
    (install_dir / "gw").write_bytes(EXECUTABLE)  # present but not executable
    assert resolver.resolve_gateway("3.0") is None
    (install_dir / "gw").chmod(0o755)
    assert resolver.resolve_gateway("3.0") == install_dir / "gw"
    with pytest.raises(ValueError):
        resolver.resolve("browser", "1.0")


@pytest.mark.parametrize(
    "artifact, error",
    [
        (zip_archive({"../escape/chrome": EXECUTABLE}), "escapes"),
        (tar_archive({"../escape/chrome": EXECUTABLE}), "cannot unpack"),
        (zip_archive({"a.txt": b"a", "b.txt": b"b"}), "no kernel executable"),
        (ERROR_PAGE, "neither a zip or tar archive nor an executable for this system"),
        (FOREIGN_ELF, "ELF executable for another processor"),
        (tar_archive({"kernel-1.0/chrome": ERROR_PAGE}), "chrome is neither an ELF executable nor"),
    ],
    ids=["zip-traversal", "tar-traversal", "no-executable", "error-page", "foreign-elf", "in-tar"],
)
def test_bad_archives_install_nothing(runtime_paths, tmp_path, artifact, error):
    source = tmp_path / "download"
    source.write_bytes(artifact)
    with pytest.raises(InstallError, match=error):
        install_binary_file(runtime_paths, "kernel", "1.0", source)
    assert not runtime_paths.kernel_dir("1.0").exists()
    assert list(runtime_paths.kernel_dir("1.0").parent.iterdir()) == []  # no staging left
    assert not (tmp_path / "escape").exists()


class _Zeros(io.RawIOBase):
    """``size`` zero bytes, read without holding them all."""

    def __init__(self, size: int) -> None:
        self.left = size

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        count = min(len(buffer), self.left)
        buffer[:count] = bytes(count)
        self.left -= count
        return count


def _tar_bomb(size: int) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        info = tarfile.TarInfo("kernel-1.0/chrome")
        info.size, info.mode = size, 0o755
        archive.addfile(info, io.BufferedReader(_Zeros(size)))
    return buffer.getvalue()


def _zip_bomb(size: int) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        with archive.open("kernel-1.0/chrome", "w", force_zip64=True) as member:
            zeros = _Zeros(size)
            while chunk := zeros.read(1 << 20):
                member.write(chunk)
    return buffer.getvalue()


@pytest.mark.parametrize("bomb", [_tar_bomb, _zip_bomb], ids=["tar.gz", "zip"])
def test_archives_that_unpack_far_past_their_size_are_refused(runtime_paths, tmp_path, bomb):
    source = tmp_path / "download"
    source.write_bytes(bomb(100 << 20))  # some 100 KB on the wire
    with pytest.raises(InstallError, match=r"would unpack to 104857600 bytes, over the limit"):
        install_binary_file(runtime_paths, "kernel", "1.0", source)
    assert list(runtime_paths.kernel_dir("1.0").parent.iterdir()) == []


def test_archives_past_the_absolute_bound_are_refused(runtime_paths, tmp_path, monkeypatch):
    monkeypatch.setattr(unpack_download, "MAX_UNPACKED_BYTES", 1000)
    source = tmp_path / "download"
    source.write_bytes(
        tar_archive({"kernel-1.0/chrome": EXECUTABLE, "kernel-1.0/data": os.urandom(1000)})
    )
    with pytest.raises(InstallError, match="over the limit of 1000 bytes"):
        install_binary_file(runtime_paths, "kernel", "1.0", source)
    assert list(runtime_paths.kernel_dir("1.0").parent.iterdir()) == []


def _crafted_tar(members: list[tuple[str, bytes, str]], outside: Path) -> bytes:
    """A tar of (name, member type, link target) entries; "{out}" stands for ``outside``.

    Regular members hold EXECUTABLE; the archive ends with a plain executable, so only the
    unsafe member can make the install fail.
    """
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, kind, target in [*members, ("kernel-1.0/chrome", tarfile.REGTYPE, "")]:
            info = tarfile.TarInfo(name.format(out=outside))
            info.type, info.mode = kind, 0o755
            info.linkname = target.format(out=outside)
            data = EXECUTABLE if kind == tarfile.REGTYPE else b""
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


UNSAFE_TARS = [
    pytest.param(
        [
            ("kernel-1.0/lib", tarfile.SYMTYPE, "{out}"),
            ("kernel-1.0/lib/victim", tarfile.REGTYPE, ""),
        ],
        "is a link",
        id="symlink",
    ),
    pytest.param(
        [
            ("kernel-1.0/step", tarfile.SYMTYPE, "."),
            ("kernel-1.0/escape", tarfile.SYMTYPE, "step/../../../../../../../../.." + "{out}"),
        ],
        "is a link",
        id="symlink-chain",
    ),
    pytest.param(
        [
            ("kernel-1.0/hard", tarfile.LNKTYPE, "{out}/victim"),
            ("kernel-1.0/hard", tarfile.REGTYPE, ""),
        ],
        "is a link",
        id="hard-link",
    ),
    pytest.param([("../x", tarfile.REGTYPE, "")], "'..' component", id="parent-name"),
    pytest.param(
        [("kernel-1.0/../../x", tarfile.REGTYPE, "")], "'..' component", id="inner-parent"
    ),
    pytest.param([("{out}/victim", tarfile.REGTYPE, "")], "absolute name", id="absolute"),
    pytest.param([("kernel-1.0/fifo", tarfile.FIFOTYPE, "")], "special file", id="fifo"),
    pytest.param([("kernel-1.0/tty", tarfile.CHRTYPE, "")], "special file", id="device"),
]


@pytest.fixture
def outside(tmp_path: Path) -> Path:
    """A directory next to the runtime root that no install may write into."""
    directory = tmp_path / "outside"
    directory.mkdir()
    (directory / "victim").write_bytes(b"original")
    return directory


def _assert_nothing_installed(runtime_paths, outside: Path) -> None:
    assert [(p.name, p.read_bytes()) for p in outside.iterdir()] == [("victim", b"original")]
    assert not (runtime_paths.binaries_dir / "x").exists()
    assert not (runtime_paths.root / "x").exists()
    assert list((runtime_paths.binaries_dir / "kernel").iterdir()) == []  # no staging left


@pytest.mark.parametrize("members, reason", UNSAFE_TARS)
def test_unsafe_tar_members_are_refused_before_anything_is_written(
    runtime_paths, tmp_path, outside, members, reason
):
    source = tmp_path / "download"
    source.write_bytes(_crafted_tar(members, outside))
    with pytest.raises(InstallError, match=reason):
        install_binary_file(runtime_paths, "kernel", "1.0", source)
    _assert_nothing_installed(runtime_paths, outside)

    target = tmp_path / "unpacked"
    target.mkdir()
    with pytest.raises(InstallError, match=reason):
        unpack_download.unpack_download(source, target, "kernel")
    assert list(target.iterdir()) == []


@pytest.mark.parametrize("members, reason", UNSAFE_TARS)
async def test_install_service_reports_unsafe_tar_members_as_failed_results(
    http_server, runtime_paths, outside, members, reason
):
    http_server.route("GET", "/k.tgz", body=_crafted_tar(members, outside))
    result = await InstallBinaryService(runtime_paths).execute(
        http_server.url("/k.tgz"), "kernel", version="1.0"
    )
    assert result.success is False
    assert result.error.error_code == ErrorCode.DOWNLOAD_FAILED.value
    assert reason in result.error.message
    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is None
    _assert_nothing_installed(runtime_paths, outside)


def test_integrity_reports_missing_and_changed_files(runtime_paths, tmp_path):
    source = tmp_path / "download"
    source.write_bytes(zip_archive(KERNEL_FILES))
    install_binary_file(runtime_paths, "kernel", "1.0", source)
    kernel_dir = runtime_paths.kernel_dir("1.0")

    (kernel_dir / "kernel-1.0/resources/data.pak").unlink()
    (kernel_dir / "install.json").write_text("{}")
    assert verify_kernel_integrity(kernel_dir) == (
        False,
        ["install.json", "kernel-1.0/resources/data.pak"],
    )
    clear_integrity_marker(kernel_dir)
    clear_integrity_marker(kernel_dir)
    assert verify_kernel_integrity(kernel_dir) == (False, [INTEGRITY_MARKER])
    assert verify_kernel_integrity(tmp_path / "absent") == (False, [str(tmp_path / "absent")])


def test_integrity_reports_a_kernel_the_system_cannot_run(runtime_paths, tmp_path):
    source = tmp_path / "download"
    source.write_bytes(tar_archive(KERNEL_FILES))
    executable = install_binary_file(runtime_paths, "kernel", "1.0", source)
    # Same size, so only what it holds tells: the system would answer "Exec format error".
    executable.write_bytes(b"\0" * len(EXECUTABLE))
    assert verify_kernel_integrity(runtime_paths.kernel_dir("1.0")) == (
        False,
        ["kernel-1.0/chrome"],
    )

    # It no longer counts as installed: the next install puts a runnable one in its place.
    install_binary_file(runtime_paths, "kernel", "1.0", source)
    assert verify_kernel_integrity(runtime_paths.kernel_dir("1.0")) == (True, [])


@pytest.mark.parametrize(
    "binary_type, files, damage",
    [
        ("kernel", KERNEL_FILES, "kernel-1.0/resources/data.pak"),
        ("kernel", KERNEL_FILES, "kernel-1.0/chrome"),
        ("gateway", {"gw/gateway": EXECUTABLE, "gw/README": b"gateway"}, "gw/gateway"),
    ],
    ids=["kernel-resource", "kernel-executable", "gateway-executable"],
)
def test_reinstall_keeps_a_sound_tree_and_replaces_a_damaged_one(
    runtime_paths, tmp_path, binary_type, files, damage
):
    source = tmp_path / "download"
    source.write_bytes(tar_archive(files))
    install_dir = runtime_paths.binary_dir(binary_type, "1.0")
    first = install_binary_file(runtime_paths, binary_type, "1.0", source)
    in_use = install_dir.stat().st_ino

    # Browsers may be starting from it: the same version is not swapped under them.
    assert install_binary_file(runtime_paths, binary_type, "1.0", source) == first
    assert install_dir.stat().st_ino == in_use

    (install_dir / damage).unlink()
    assert install_binary_file(runtime_paths, binary_type, "1.0", source) == first
    assert install_dir.stat().st_ino != in_use
    assert (install_dir / damage).is_file()
    assert [p.name for p in install_dir.parent.iterdir()] == ["1.0"]


def test_an_install_waits_for_a_stopped_one_within_a_bound_and_names_it(
    runtime_paths, tmp_path, monkeypatch
):
    """Another install of the version stopped (as by Ctrl-Z) while it moves its tree in."""
    monkeypatch.setattr(install_binary, "INSTALL_LOCK_WAIT", 0.2)
    source = tmp_path / "download"
    source.write_bytes(tar_archive(KERNEL_FILES))
    install_dir = runtime_paths.binary_dir("kernel", "1.0")
    lock = install_dir.parent.parent / ".install-locks" / "kernel-1.0.lock"
    lock.parent.mkdir(parents=True)
    held = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(InstallError) as refused:
            install_binary_file(runtime_paths, "kernel", "1.0", source)
    finally:
        os.close(held)

    assert str(refused.value).startswith(
        f"another install of kernel 1.0 (process {os.getpid()}, running "
    )
    assert str(refused.value).endswith(
        f"has held its install lock {lock} for more than 0.2 seconds; let it finish or end "
        "it, then try again"
    )
    assert list(install_dir.parent.iterdir()) == []
    assert install_binary_file(runtime_paths, "kernel", "1.0", source).is_file()


async def test_install_service_downloads_and_installs(http_server, runtime_paths):
    artifact = tar_archive({"gw/gateway": EXECUTABLE})
    http_server.route("GET", "/gw.tgz", body=artifact)
    tracker = ProgressTracker(["gateway"])

    result = await InstallBinaryService(runtime_paths).execute(
        http_server.url("/gw.tgz?sig=abc"), "gateway", version="2.0", tracker=tracker
    )
    tracker.finish()

    assert result.success and result.error is None
    assert (
        BinaryResolver(runtime_paths).resolve_gateway("2.0")
        == runtime_paths.gateway_dir("2.0") / "gw/gateway"
    )
    assert tracker.snapshot()["gateway"] == {
        "downloaded": len(artifact),
        "total": len(artifact),
        "done": True,
        "ok": True,
    }
    assert list(runtime_paths.downloads_dir.iterdir()) == []


@pytest.mark.parametrize(
    "route, url, version, message",
    [
        ((404, "missing"), "/k.zip", "1.0", "HTTP 404"),
        ((200, b"\x00" * 10), "ftp://host/k.zip", "1.0", "unsupported download URL"),
        ((200, NO_EXECUTABLE_ZIP), "/k.zip", "1.0", "no kernel executable"),
        ((200, ERROR_PAGE), "/k.zip", "1.0", "neither a zip or tar archive nor an executable"),
        ((200, EXECUTABLE), "/k.zip", None, "no version"),
        ((200, EXECUTABLE), "/k.zip", "../1.0", "invalid version"),
        ((200, EXECUTABLE), "http://127.0.0.1:99999/x.tar.gz", "1.0", "invalid port"),
        ((200, EXECUTABLE), "http://127.0.0.1:port/x.tar.gz", "1.0", "invalid port"),
    ],
    ids=[
        "http-404",
        "scheme",
        "bad-archive",
        "corrupt-download",
        "no-version",
        "unsafe-version",
        "port-out-of-range",
        "port-not-a-number",
    ],
)
async def test_install_service_failures_are_download_failed_results(
    http_server, runtime_paths, route, url, version, message
):
    status, body = route
    http_server.route("GET", "/k.zip", status=status, body=body)
    tracker = ProgressTracker(["kernel"])
    full_url = http_server.url(url) if url.startswith("/") else url
    result = await InstallBinaryService(runtime_paths).execute(
        full_url, "kernel", version=version, tracker=tracker
    )
    assert result.success is False
    assert result.error.error_code == ErrorCode.DOWNLOAD_FAILED.value
    assert result.error.name == "DOWNLOAD_FAILED" and result.error.retryable is True
    assert message in result.error.message
    assert tracker.snapshot()["kernel"]["ok"] is False
    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is None


async def test_concurrent_installs_of_one_version_leave_one_complete_tree(
    http_server, runtime_paths
):
    http_server.route("GET", "/k.tgz", body=tar_archive(KERNEL_FILES))
    kernel_root = runtime_paths.binaries_dir / "kernel"
    stale = kernel_root / ".staging-1.0-dead"  # left by an install that was killed
    stale.mkdir(parents=True)
    os.utime(stale, (0, 0))
    service = InstallBinaryService(runtime_paths)

    results = await asyncio.gather(
        *(service.execute(http_server.url("/k.tgz"), "kernel", version="1.0") for _ in range(4))
    )

    executable = BinaryResolver(runtime_paths).resolve_kernel("1.0")
    assert [r.success for r in results] == [True] * 4
    # One downloads in the binary's turn; the others wait for it and find it installed.
    assert len(http_server.requests) == 1
    assert {r.data.path for r in results} == {str(executable)}
    assert verify_kernel_integrity(runtime_paths.kernel_dir("1.0")) == (True, [])
    assert [p.name for p in kernel_root.iterdir()] == ["1.0"]


_HOLDING_A_DOWNLOAD = """
import sys
from pathlib import Path
from tide_loom_kernel.infrastructure.runtime.file_lock import take_lock_now

fd = take_lock_now(Path(sys.argv[1]), doing="downloading kernel 1.0")
print("held", flush=True)
sys.stdin.read()
"""


async def test_a_download_that_another_holds_without_progress_is_given_up_naming_it(
    http_server, runtime_paths, monkeypatch
):
    # A fetcher that took the binary's turn and then stopped (stopped, or hung) while part of
    # the file had arrived: the wait for it ends once it has made no progress for a while.
    monkeypatch.setattr(kept_downloads, "STALL_SECONDS", 0.3)
    http_server.route("GET", "/k.tgz", body=tar_archive(KERNEL_FILES))
    kept = kept_downloads.kept_download(runtime_paths, "kernel", "1.0")
    kept.path.write_bytes(b"x" * 100)
    with holding_processes(_HOLDING_A_DOWNLOAD) as hold:
        holder = hold(kept.lock_path)
        result = await InstallBinaryService(runtime_paths).execute(
            http_server.url("/k.tgz"), "kernel", version="1.0"
        )

    assert result.success is False
    assert result.error.message.startswith("another download of kernel 1.0 (")
    assert str(holder.pid) in result.error.message  # the holder, named
    assert result.error.message.endswith(
        "has made no progress for 0.6 s, at 100 bytes; let it finish or end it, then try again"
    )
    assert http_server.requests == []


async def test_install_service_reports_a_refused_server(runtime_paths, refused_port):
    result = await InstallBinaryService(runtime_paths).execute(
        f"http://127.0.0.1:{refused_port}/k.zip", "kernel", version="1.0"
    )
    assert result.success is False and result.error.message


def _ensure(runtime_paths, url, **overrides):
    arguments = dict(
        resource_id="kernel:1.0",
        url=url,
        binary_type="kernel",
        version="1.0",
        root_dir=str(runtime_paths.root),
        timeout_seconds=30.0,
    )
    arguments.update(overrides)
    return ensure_download_task_installed(**arguments)


def test_download_cache_downloads_once_then_serves_from_cache(http_server, runtime_paths):
    http_server.route("GET", "/k.zip", body=zip_archive(KERNEL_FILES))
    first = _ensure(runtime_paths, http_server.url("/k.zip"))
    assert (first.status, first.install_status, first.error) == ("success", "installed", None)
    assert first.task_id and first.bytes_downloaded > 0
    resolver = BinaryResolver(runtime_paths)
    assert str(resolver.resolve_kernel("1.0")) == first.installed_path

    # Another URL for the same resource id is served from the cache.
    second = _ensure(runtime_paths, http_server.url("/other.zip"))
    assert (second.status, second.install_status) == ("cache-hit", "installed")
    assert second.task_id != first.task_id
    assert [r.path for r in http_server.requests] == ["/k.zip"]


def test_download_cache_redownloads_a_corrupted_entry(http_server, runtime_paths):
    http_server.route("GET", "/k.zip", body=zip_archive(KERNEL_FILES))
    first = _ensure(runtime_paths, http_server.url("/k.zip"))
    with open(first.cache_path, "r+b") as handle:
        handle.write(b"garbage!")
    again = _ensure(runtime_paths, http_server.url("/k.zip"))
    assert (again.status, again.install_status) == ("success", "installed")
    assert len(http_server.requests) == 2


@pytest.mark.parametrize(
    "route, overrides, status, install_status, field, text",
    [
        ((404, "gone"), {}, "failed", "skipped", "error", "HTTP 404"),
        (
            (200, zip_archive({"a": b"a", "b": b"b"})),
            {},
            "success",
            "failed",
            "install_error",
            "kernel",
        ),
        ((200, ERROR_PAGE), {}, "success", "failed", "install_error", "neither a zip or tar"),
        (
            (200, EXECUTABLE),
            {"binary_type": "browser"},
            "success",
            "failed",
            "install_error",
            "type",
        ),
    ],
    ids=["http-404", "bad-archive", "corrupt-download", "bad-type"],
)
def test_download_cache_failures_are_reported_in_the_record(
    http_server, runtime_paths, route, overrides, status, install_status, field, text
):
    http_server.route("GET", "/k.zip", status=route[0], body=route[1])
    record = _ensure(runtime_paths, http_server.url("/k.zip"), **overrides)
    assert (record.status, record.install_status) == (status, install_status)
    assert text in getattr(record, field)
    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is None
    # A failed entry is not kept for the next caller.
    assert not [
        p for p in downloads.cache_dir_for(runtime_paths.root).iterdir() if p.suffix == ".bin"
    ]


@pytest.mark.parametrize("action", [TRICKLE_HEADERS, TRICKLE_BODY], ids=["headers", "body"])
def test_download_cache_ends_a_trickling_download_by_its_progress(
    http_server, runtime_paths, monkeypatch, action
):
    # A byte every half second, padded past any wait: the progress bound, lowered, ends it, well
    # inside the caller's wait. The download runs aside, so a hang fails the test instead of
    # stalling it.
    monkeypatch.setattr(kept_downloads, "STALL_SECONDS", 1.0)
    http_server.route("GET", "/k.zip", body=zip_archive(KERNEL_FILES), action=action)
    records = []
    url = http_server.url("/k.zip")
    aside = threading.Thread(
        target=lambda: records.append(_ensure(runtime_paths, url, timeout_seconds=60.0)),
        daemon=True,
    )
    aside.start()
    aside.join(timeout=60)
    assert not aside.is_alive(), "the download went on past its progress bound"
    [record] = records
    assert (record.status, record.install_status) == ("timeout", "skipped")
    assert record.error.startswith(f"download of {url} stalled: ")
    assert record.error.endswith("; the next open downloads it again")
    assert list(runtime_paths.downloads_dir.iterdir()) == []


def test_download_cache_recovers_once_the_server_sends_a_build_again(http_server, runtime_paths):
    http_server.route("GET", "/k.zip", body=ERROR_PAGE)
    broken = _ensure(runtime_paths, http_server.url("/k.zip"))
    assert broken.install_status == "failed"
    http_server.route("GET", "/k.zip", body=zip_archive(KERNEL_FILES))
    fixed = _ensure(runtime_paths, http_server.url("/k.zip"))
    assert (fixed.status, fixed.install_status) == ("success", "installed")
    assert verify_kernel_integrity(runtime_paths.kernel_dir("1.0")) == (True, [])


def test_download_cache_refused_server(runtime_paths, refused_port):
    record = _ensure(runtime_paths, f"http://127.0.0.1:{refused_port}/k.zip")
    assert (record.status, record.install_status) == ("failed", "skipped")
    assert record.error and record.install_error is None


SIGNATURE = "sig-5ec2e7-do-not-log"


async def _install_signed(runtime_paths, url):
    return await InstallBinaryService(runtime_paths).execute(url, "kernel", version="1.0")


async def _ensure_signed(runtime_paths, url):
    return await asyncio.to_thread(_ensure, runtime_paths, url)


@pytest.mark.parametrize("install", [_install_signed, _ensure_signed], ids=["service", "daemon"])
async def test_signed_download_urls_stay_out_of_the_logs(
    http_server, runtime_paths, caplog, install
):
    http_server.route("GET", "/k.zip", body=zip_archive(KERNEL_FILES))
    caplog.set_level(logging.DEBUG)
    url = http_server.url(f"/k.zip?X-Signature={SIGNATURE}&Expires=1")

    await install(runtime_paths, url)

    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is not None
    for record in caplog.records:
        assert SIGNATURE not in record.getMessage() and SIGNATURE not in str(record.__dict__)
    assert f"GET {http_server.url('/k.zip')} -> 200" in caplog.messages


async def _failure_of_service(runtime_paths, url) -> str:
    result = await _install_signed(runtime_paths, url)
    assert result.success is False and result.error.error_code == ErrorCode.DOWNLOAD_FAILED.value
    return result.error.message


async def _failure_of_daemon(runtime_paths, url) -> str:
    record = await _ensure_signed(runtime_paths, url)
    assert (record.status, record.install_status) == ("failed", "skipped")
    return record.error


@pytest.mark.parametrize(
    "failure", [_failure_of_service, _failure_of_daemon], ids=["service", "daemon"]
)
@pytest.mark.parametrize(
    "headers, worded",
    [
        (lambda url: {"Location": url}, "redirected in a loop, to {url}; try again later"),
        (lambda url: {"X-Padding": "p" * (2 << 20)},
         "the server's answer headers are over 102400 bytes; refused"),
    ],
    ids=["redirect-loop", "long-headers"],
)  # fmt: skip
async def test_a_download_names_an_unusable_answer_as_the_server_calls_do(
    http_server, runtime_paths, failure, headers, worded
):
    url = http_server.url("/k.zip")
    status = 302 if "Location" in headers(url) else 200
    http_server.route("GET", "/k.zip", status=status, headers=headers(url), body=EXECUTABLE)

    message = await failure(runtime_paths, url + "?sig=abc")

    assert message == f"download of {url}: {worded.format(url=url)}"
    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is None


@pytest.mark.parametrize("install", [_install_signed, _ensure_signed], ids=["service", "daemon"])
async def test_a_download_in_an_opens_view_reads_the_daemons_own_proxies(
    http_server, runtime_paths, monkeypatch, install
):
    """An open reads the daemon's own variables while a forwarded command has laid its client's
    over the process: that client's proxy is not the download's."""
    http_server.route("GET", "/k.zip", body=zip_archive(KERNEL_FILES))
    daemon_own = dict(os.environ)
    with RecordingHttpServer() as clients_proxy:
        laid_over = {"HTTP_PROXY": clients_proxy.base_url, "NO_PROXY": ""}
        for name, value in laid_over.items():
            monkeypatch.setenv(name, value)
            monkeypatch.setenv(name.lower(), value)
        with reading_environ(daemon_own):
            await install(runtime_paths, http_server.url("/k.zip"))

    assert clients_proxy.requests == []
    assert [request.path for request in http_server.requests] == ["/k.zip"]
    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is not None
