"""Runtime layout, records, locks, process helpers and IPC endpoint names."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest
from tide_loom_kernel.domain.enums import BrowserStatus
from tide_loom_kernel.domain.models import RuntimeRecord
from tide_loom_kernel.infrastructure.ipc import socket_folder
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.ipc.endpoint_factory import IpcEndpointFactory
from tide_loom_kernel.infrastructure.runtime import files
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.infrastructure.runtime.machine_code import MachineCodeService
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.platform_env import (
    current_os_version,
    detect_arch,
    detect_os,
)
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists
from tide_loom_kernel.infrastructure.runtime.runtime_files import remove_kernel_log
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore
from tide_loom_kernel.perf import log_perf


def _mode(path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def test_runtime_paths_lay_out_an_owner_only_root(tmp_path):
    paths = RuntimePaths(tmp_path / "root")
    for directory in (
        paths.root,
        paths.runtime_dir,
        paths.records_dir,
        paths.ipc_dir,
        paths.browsers_dir,
        paths.binaries_dir,
        paths.downloads_dir,
        paths.logs_dir,
    ):
        assert directory.is_dir() and _mode(directory) == 0o700, directory
    assert paths.machine_id_file == paths.root / "machine_id.json"
    assert paths.browser_profile_dir("b1").parent == paths.browser_base_dir("b1")
    assert paths.browser_base_dir("b1").parent == paths.browsers_dir
    assert paths.kernel_dir("1.2.3") == paths.binaries_dir / "kernel" / "1.2.3"
    assert paths.browser_profile_dir(7) == paths.browser_profile_dir("7")
    assert not RuntimePaths(tmp_path / "lazy", create=False).root.exists()


@pytest.mark.parametrize("bad_id", ["", ".", "..", "a/b", "..\\x", "nul\x00"])
def test_runtime_paths_refuse_ids_that_leave_the_root(runtime_paths, bad_id):
    with pytest.raises(ValueError):
        runtime_paths.browser_base_dir(bad_id)
    with pytest.raises(ValueError):
        RuntimeRecordStore(runtime_paths).path_for(bad_id)


def test_dir_manager_creates_and_removes_browser_dirs(runtime_paths):
    manager = DirManager(runtime_paths)
    profile = manager.ensure_browser_dirs("b1")
    assert profile == runtime_paths.browser_profile_dir("b1") and profile.is_dir()
    (profile / "init.json").write_text("{}")
    runtime_dir = runtime_paths.browser_runtime_dir("b1")
    assert runtime_dir.is_dir()

    assert manager.cleanup_runtime_dir("b1") is True
    assert not runtime_dir.exists() and profile.exists()
    assert manager.cleanup_browser_dir("b1") is True
    assert not runtime_paths.browser_base_dir("b1").exists()
    assert (manager.cleanup_runtime_dir("b1"), manager.cleanup_browser_dir("b1")) == (False, False)


def _record(**changes) -> RuntimeRecord:
    base = RuntimeRecord(
        browser_id="rt-1",
        browser_pid=4242,
        gateway_pid=4343,
        gateway_launch_payload={"inbound_info": {"password": "hunter2"}},
        state=BrowserStatus.RUNNING,
    )
    return base.model_copy(update=changes)


def test_record_store_writes_owner_only_and_reads_back(runtime_paths):
    store = RuntimeRecordStore(runtime_paths)
    assert store.read("rt-1") is None

    path = store.write(_record())
    assert _mode(path) == 0o600
    assert store.read("rt-1") == _record()
    assert store.read("rt-1").state == "running"

    store.write(_record(browser_pid=5555))
    assert store.read("rt-1").browser_pid == 5555
    assert store.list_ids() == ["rt-1"]
    assert [p.name for p in store.directory.iterdir()] == ["rt-1.json"]  # no temp files left

    assert store.delete("rt-1") is True
    assert store.delete("rt-1") is False
    assert store.read("rt-1") is None


def test_record_store_keeps_the_old_record_when_a_write_fails(runtime_paths, monkeypatch):
    store = RuntimeRecordStore(runtime_paths)
    store.write(_record())

    def broken_replace(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(files.os, "replace", broken_replace)
    with pytest.raises(OSError, match="disk full"):
        store.write(_record(browser_pid=1))
    monkeypatch.undo()

    assert store.read("rt-1") == _record()
    assert [p.name for p in store.directory.iterdir()] == ["rt-1.json"]


async def test_a_start_lock_file_goes_only_while_no_start_holds_it(runtime_paths):
    store = RuntimeRecordStore(runtime_paths)
    claim = store.claim_start("rt-1")
    async with claim as held:
        assert held
        assert store.remove_start_lock("rt-1") is False
        assert claim.path.exists()
    assert store.remove_start_lock("rt-1") is True
    assert not claim.path.exists()
    async with store.claim_start("rt-1") as held:  # the next start makes it anew
        assert held and claim.path.exists()


@pytest.mark.parametrize("content", [b"{not json", b'{"state": "running"}', b"\xff\xfe"])
def test_record_store_treats_unreadable_records_as_absent(runtime_paths, content, caplog):
    store = RuntimeRecordStore(runtime_paths)
    store.path_for("rt-1").write_bytes(content)
    with caplog.at_level(logging.WARNING):
        assert store.read("rt-1") is None
    assert "unreadable runtime record" in caplog.text


def _log_as_a_file(paths, elsewhere):
    paths.kernel_log_file("rt-1").write_text("kernel output")


def _logs_of_two_runs(paths, elsewhere):
    log = paths.kernel_log_file("rt-1")
    log.write_text("kernel output")
    log.with_name(log.name + ".1").write_text("the run before")


def _log_as_a_folder(paths, elsewhere):
    paths.kernel_log_file("rt-1").mkdir()


def _logs_through_a_link(paths, elsewhere):
    elsewhere.mkdir()
    (elsewhere / paths.kernel_log_file("rt-1").name).write_text("not ours to remove")
    paths.logs_dir.rmdir()
    paths.logs_dir.symlink_to(elsewhere)


@pytest.mark.parametrize(
    ("lay_out", "removed", "left"),
    [(_log_as_a_file, True, False), (_logs_of_two_runs, True, False),
     (_log_as_a_folder, False, True), (_logs_through_a_link, False, True),
     (lambda paths, elsewhere: None, False, False)],
    ids=["a-file", "two-runs", "a-folder", "logs-a-link", "none"],
)  # fmt: skip
def test_a_runtime_s_kernel_log_is_removed_through_no_link(
    runtime_paths, tmp_path, lay_out, removed, left
):
    elsewhere = tmp_path / "elsewhere"
    lay_out(runtime_paths, elsewhere)

    assert remove_kernel_log(runtime_paths, "rt-1") is removed

    log = runtime_paths.kernel_log_file("rt-1")
    assert os.path.lexists(log) is left
    assert not os.path.lexists(log.with_name(log.name + ".1"))
    if elsewhere.exists():
        assert (elsewhere / "kernel-rt-1.log").read_text() == "not ours to remove"


async def test_lock_timeout_raises_timeout_error_and_ids_are_independent():
    locks = BrowserLockManager()
    async with locks.acquire("b1", timeout=1.0):
        assert locks.is_locked("b1")
        with pytest.raises(TimeoutError):
            async with locks.acquire("b1", timeout=0.05):
                pytest.fail("entered a held lock")
        async with locks.acquire("b2", timeout=0.05):
            pass
    async with locks.acquire("b1", timeout=0.05):
        pass
    assert not locks.is_locked("b1") and locks._entries == {}


async def test_lock_passes_to_the_next_waiter_and_survives_a_cancelled_waiter():
    locks = BrowserLockManager()
    order = []

    async def hold(name: str, delay: float) -> None:
        async with locks.acquire("b1", timeout=None):
            order.append(name)
            await asyncio.sleep(delay)

    first = asyncio.create_task(hold("first", 0.05))
    await asyncio.sleep(0)
    cancelled = asyncio.create_task(hold("cancelled", 0))
    second = asyncio.create_task(hold("second", 0))
    await asyncio.sleep(0)
    cancelled.cancel()
    await asyncio.gather(first, second)
    assert cancelled.cancelled()
    assert order == ["first", "second"]
    assert locks._entries == {}


async def test_connection_pool_closes_dropped_clients():
    class Client:
        def __init__(self) -> None:
            self.closed = 0

        async def close(self) -> None:
            self.closed += 1

    pool = IpcConnectionPool()
    browser, replaced, replacement = Client(), Client(), Client()
    pool.register("rt-1", "browser", browser)
    pool.register("rt-1", "gateway", replaced)
    pool.register("rt-1", "gateway", replacement)
    assert pool.get("rt-1", "gateway") is replacement

    assert set(pool.remove_all("rt-1")) == {browser, replacement}
    assert pool.remove_all("rt-1") == [] and pool.runtime_ids() == []
    await pool.close_all()
    assert (browser.closed, replaced.closed, replacement.closed) == (1, 1, 1)


def test_pid_exists():
    assert pid_exists(os.getpid())
    for pid in (None, 0, -1, True):
        assert pid_exists(pid) is False

    reaped = subprocess.Popen(["true"])
    reaped.wait()
    assert pid_exists(reaped.pid) is False

    zombie = subprocess.Popen(["true"])
    try:
        os.waitid(os.P_PID, zombie.pid, os.WEXITED | os.WNOWAIT)  # exited, not yet reaped
        assert pid_exists(zombie.pid) is False
    finally:
        zombie.wait()


def test_platform_probes_speak_the_start_configuration_names():
    assert detect_os() in {"windows", "darwin", "android", "ios", "linux"}
    assert detect_arch() and current_os_version()


@pytest.fixture
def private_tempdir(monkeypatch):
    """A fresh temp dir for the endpoint factory's fallback, so the shared one is never used.

    Kept short (not under tmp_path): socket paths in it must fit a socket address.
    """
    base = Path(tempfile.mkdtemp(prefix="tl-"))
    monkeypatch.setattr(tempfile, "tempdir", str(base))
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    monkeypatch.setattr(socket_folder, "_private_of_this_process", None)
    try:
        yield base
    finally:
        shutil.rmtree(base)


@pytest.fixture
def deep_ipc_root(runtime_paths):
    """An IPC directory too deep for a socket address, so endpoints use the fallback directory."""
    IpcEndpointFactory.configure(runtime_paths.root / ("deep" * 30))
    try:
        yield IpcEndpointFactory
    finally:
        IpcEndpointFactory.configure(None)


def test_endpoint_fallback_directory_is_created_owner_only(private_tempdir, deep_ipc_root):
    endpoint = deep_ipc_root.create_gateway_endpoint_name("b1", "0" * 16)
    fallback = private_tempdir / f"tide-loom-{os.getuid()}"
    assert os.path.dirname(endpoint) == str(fallback)
    assert _mode(fallback) == 0o700 and not fallback.is_symlink()
    assert deep_ipc_root.create_start_config_from_client_name("rt-1").startswith(str(fallback))


def _plant_symlink(path, attacker):
    path.symlink_to(attacker)


def _plant_open_directory(path, attacker):
    path.mkdir()
    path.chmod(0o777)


def _plant_file(path, attacker):
    path.write_text("")


def _plant_another_users_directory(path, attacker):
    path.mkdir(mode=0o700)
    os.chown(path, OTHER_UID, OTHER_UID)


OTHER_UID = 65534  # nobody


@pytest.mark.parametrize(
    "plant",
    [
        _plant_symlink,
        _plant_open_directory,
        _plant_file,
        pytest.param(
            _plant_another_users_directory,
            marks=pytest.mark.skipif(os.geteuid() != 0, reason="giving a folder away needs root"),
        ),
    ],
    ids=["symlink", "open-mode", "file", "other-owner"],
)
def test_endpoints_avoid_a_fallback_directory_taken_by_someone_else(
    private_tempdir, deep_ipc_root, tmp_path, plant
):
    attacker = tmp_path / "attacker"
    attacker.mkdir(mode=0o700)
    taken = private_tempdir / f"tide-loom-{os.getuid()}"
    plant(taken, attacker)

    gateway = Path(deep_ipc_root.create_gateway_endpoint_name("b1", "0" * 16))
    from_client = Path(deep_ipc_root.create_start_config_from_client_name("rt-1"))

    # A folder of our own in the same temp dir, one for the whole process.
    assert gateway.parent == from_client.parent != taken
    assert gateway.parent.parent == private_tempdir
    assert gateway.parent.name.startswith(f"tide-loom-{os.getuid()}-")
    assert _mode(gateway.parent) == 0o700 and gateway.parent.stat().st_uid == os.getuid()
    assert len(os.fsencode(gateway)) <= 100
    assert list(attacker.iterdir()) == []


def test_endpoints_use_the_login_sessions_runtime_directory(
    private_tempdir, deep_ipc_root, monkeypatch
):
    runtime_dir = Path(tempfile.mkdtemp(prefix="xdg-", dir=private_tempdir))
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime_dir))

    endpoint = Path(deep_ipc_root.create_gateway_endpoint_name("b1", "0" * 16))

    assert endpoint.parent == runtime_dir / "tide-loom" and _mode(endpoint.parent) == 0o700
    # One that others may write to is no runtime directory of ours.
    runtime_dir.chmod(0o777)
    endpoint = Path(deep_ipc_root.create_gateway_endpoint_name("b1", "0" * 16))
    assert endpoint.parent == private_tempdir / f"tide-loom-{os.getuid()}"


def test_no_socket_folder_at_all_says_to_set_tmpdir(deep_ipc_root, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", "/" + "t" * 90)
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    monkeypatch.setattr(socket_folder, "_private_of_this_process", None)
    with pytest.raises(OSError, match="Set TMPDIR to a short folder of your own"):
        deep_ipc_root.create_gateway_endpoint_name("b1", "0" * 16)


def test_endpoint_factory_makes_unique_socket_paths_under_the_runtime_root(
    runtime_paths, private_tempdir
):
    IpcEndpointFactory.configure(runtime_paths.ipc_dir)
    try:
        listener_a = IpcEndpointFactory.create_start_config_listener_name("rt-1", "0" * 16)
        listener_b = IpcEndpointFactory.create_start_config_listener_name("rt-1", "1" * 16)
        from_client = IpcEndpointFactory.create_start_config_from_client_name("rt-1")
        gateway = IpcEndpointFactory.create_gateway_endpoint_name("b1", "0" * 16)
        assert len({listener_a, listener_b, from_client, gateway}) == 4
        assert from_client == IpcEndpointFactory.create_start_config_from_client_name("rt-1")
        assert IpcEndpointFactory.get_ipc_type() == "unix_socket"
        assert IpcEndpointFactory.resolve_listener_endpoint(listener_a) == listener_a

        short_root = len(os.fsencode(runtime_paths.ipc_dir)) < 60
        for path in (listener_a, from_client, gateway):
            assert path.endswith(".sock") and len(os.fsencode(path)) <= 100
            if short_root:
                assert os.path.dirname(path) == str(runtime_paths.ipc_dir)

        IpcEndpointFactory.configure(runtime_paths.root / ("deep" * 30))
        deep = IpcEndpointFactory.create_start_config_listener_name("rt-1", "0" * 16)
        assert len(os.fsencode(deep)) <= 100
        assert os.path.basename(deep) == os.path.basename(listener_a)
    finally:
        IpcEndpointFactory.configure(None)


async def test_machine_code_is_cached_owner_only_and_rebuilt_after_delete(runtime_paths):
    service = MachineCodeService(runtime_paths)
    code = await service.get_or_create()
    assert len(code) == 64
    cache = runtime_paths.machine_id_file
    assert _mode(cache) == 0o600 and json.loads(cache.read_text()) == {"machine_code": code}

    cache.write_text(json.dumps({"machine_code": "cached-code"}))
    assert await service.get_or_create() == "cached-code"
    cache.unlink()
    assert await service.get_or_create() == code


def test_log_perf_writes_one_timing_record(caplog):
    logger = logging.getLogger("tests.perf")
    with caplog.at_level(logging.INFO, logger="tests.perf"):
        elapsed = log_perf(logger, "ignite", "lock_wait", 0.0, browser_id="b1", success=True)
    [record] = caplog.records
    assert record.perf_component == "ignite" and record.perf_step == "lock_wait"
    assert record.perf_fields == {"browser_id": "b1", "success": True}
    assert record.elapsed_ms == elapsed > 0
    assert record.getMessage().startswith("perf ignite.lock_wait elapsed_ms=")
    assert record.getMessage().endswith(" browser_id=b1 success=True")
