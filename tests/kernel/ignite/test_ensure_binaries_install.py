"""The binary prefetch's installs: the daemon's cache first, then the installer for the rest at
once, the results, the cached machine code, and downloads that raise or are cancelled (with the
real installer against the stand-in server, nothing of them may outlive the call)."""

import asyncio
import inspect

import pytest
from support.polling import eventually
from support.recorders import traces
from tide_loom_kernel.application import install_binary
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.standin.server import DEFAULT_VERSIONS, Answer

REMOTE = "b-remote"
KERNEL, GATEWAY, RELAY = DEFAULT_VERSIONS["kernel"], DEFAULT_VERSIONS["gateway"], "1.0.0"
TRACE = "ensure_binaries: "
ALL_PRESENT = f"{TRACE}all binaries present for browser_id={REMOTE}"
INVALIDATED = f"{TRACE}invalidated machine_id cache after kernel download"


@pytest.fixture
def service(start_service):
    start_service._config["machine_code"] = "m" * 64
    return start_service


@pytest.fixture
def machine_id(runtime_paths):
    """The cached machine code's file, there before the prefetch."""
    runtime_paths.machine_id_file.write_text('{"machine_code": "cached"}\n')
    return runtime_paths.machine_id_file


@pytest.fixture
def no_installer(monkeypatch):
    """Any use of the installer fails the test."""
    monkeypatch.setattr(install_binary, "InstallBinaryService", None)
    monkeypatch.setattr(install_binary, "ProgressTracker", None)


def installed(runtime_paths, binary_type, version):
    return BinaryResolver(runtime_paths).resolve(binary_type, version) is not None


def prefetch_traces(records):
    return traces(records(), TRACE)


async def test_nothing_to_install(
    service, install_standin, daemon, no_installer, machine_id, records, standin_server
):
    install_standin("kernel", KERNEL)

    result = await service.ensure_binaries(REMOTE)

    assert result.model_dump() == {"success": True, "error": None, "meta": None, "data": None}
    assert daemon.offered == [] and standin_server.downloads == []
    assert prefetch_traces(records) == [ALL_PRESENT]
    assert machine_id.exists()


@pytest.mark.parametrize("cached_code", [True, False], ids=["cached", "nothing_cached"])
async def test_the_daemon_cache_installs_everything(
    service, daemon, no_installer, runtime_paths, records, standin_server, cached_code
):
    if cached_code:
        runtime_paths.machine_id_file.write_text("{}\n")
    standin_server.versions["relay_client"] = RELAY
    daemon.serves = {"kernel", "gateway", "relay_client"}

    result = await service.ensure_binaries(REMOTE, proxy_region="eu")

    assert result.success is True
    assert [t for t, _, _ in daemon.offered] == ["kernel", "gateway", "relay_client"]
    assert prefetch_traces(records) == [ALL_PRESENT, INVALIDATED]
    assert not runtime_paths.machine_id_file.exists()
    assert standin_server.downloads == []


async def test_the_daemon_cache_goes_first_then_the_rest_downloads(
    service, daemon, trackers, machine_id, runtime_paths, records, standin_server
):
    daemon.serves = {"gateway"}

    result = await service.ensure_binaries(REMOTE, proxy_region="eu")

    assert result.success is True
    assert [t.types for t in trackers] == [["kernel"]]
    assert [t.finish_calls for t in trackers] == [1]
    assert standin_server.downloads == [("kernel", KERNEL)]
    assert installed(runtime_paths, "kernel", KERNEL) and installed(
        runtime_paths, "gateway", GATEWAY
    )
    assert prefetch_traces(records) == [
        INVALIDATED,
        f"{TRACE}downloaded 1 binaries for browser_id={REMOTE}",
    ]
    assert not machine_id.exists()


@pytest.mark.parametrize(
    ("serves", "failing", "message", "invalidated"),
    [
        ({"kernel"}, {"gateway": "g broken"}, "Failed to install gateway: g broken", False),
        (
            set(),
            {"gateway": "g broken", "kernel": "k broken"},
            "Failed to install kernel: k broken",
            False,
        ),
        (set(), {"gateway": None}, "Failed to install gateway: unknown error", False),
        (set(), {"relay_client": "relay gone"}, None, True),
        ({"kernel"}, {"relay_client": "relay gone"}, None, True),
    ],
    ids=[
        "gateway_fails_after_a_cached_kernel",
        "first_in_task_order",
        "no_error_given",
        "only_the_relay_fails",
        "only_the_relay_fails_after_a_cached_kernel",
    ],
)
async def test_installer_results(
    service,
    daemon,
    installer,
    trackers,
    machine_id,
    records,
    standin_server,
    serves,
    failing,
    message,
    invalidated,
):
    standin_server.versions["relay_client"] = RELAY
    daemon.serves, installer.failing = serves, failing

    result = await service.ensure_binaries(REMOTE, proxy_region="eu")

    downloaded = 3 - len(serves)
    assert [t.finish_calls for t in trackers] == [1]
    assert machine_id.exists() is not invalidated
    if message is None:
        assert result.success is True
        assert prefetch_traces(records) == [
            INVALIDATED,
            f"{TRACE}downloaded {downloaded} binaries for browser_id={REMOTE}",
        ]
    else:
        assert result.success is False and result.meta is None and result.data is None
        error = result.error
        assert (error.name, error.phase, error.message) == (
            "DOWNLOAD_FAILED",
            "download_binary",
            message,
        )
        assert (error.retryable, error.next_action, error.details) == (False, None, None)
        assert prefetch_traces(records) == []


async def test_a_machine_id_that_cannot_be_removed_fails_the_call(
    service, daemon, runtime_paths, records
):
    runtime_paths.machine_id_file.mkdir()
    daemon.serves = {"kernel"}

    with pytest.raises(IsADirectoryError):
        await service.ensure_binaries(REMOTE)

    assert prefetch_traces(records) == [ALL_PRESENT]


def others(tasks):
    return [t for t in tasks if t is not asyncio.current_task()]


@pytest.fixture
def hanging_downloads(service, standin_server, daemon, trackers, runtime_paths):
    """Downloads through the real installer that the stand-in server never answers; `check()`
    asserts that none of them outlived the call, that the tracker finished once, and that no
    partial download remains."""

    class Downloads:
        @staticmethod
        async def requested(*binary_types):
            paths = {standin_server.download_url(t, v).split("/", 3)[3] for t, v in binary_types}
            await eventually(lambda: paths <= {r.path.lstrip("/") for r in standin_server.requests})

        @staticmethod
        def check():
            assert others(asyncio.all_tasks()) == []
            assert [t.finish_calls for t in trackers] == [1]
            assert list(runtime_paths.downloads_dir.iterdir()) == []

    return Downloads


async def test_a_download_that_raises_ends_the_others_first(
    service, standin_server, hanging_downloads, monkeypatch
):
    standin_server.set_answer("download:kernel", Answer.hang())

    class BreakingInstaller(install_binary.InstallBinaryService):
        async def execute(self, url, binary_type, version=None, tracker=None):
            if binary_type == "gateway":
                await hanging_downloads.requested(("kernel", KERNEL))
                raise RuntimeError("installer broke")
            return await super().execute(url, binary_type, version=version, tracker=tracker)

    monkeypatch.setattr(install_binary, "InstallBinaryService", BreakingInstaller)

    with pytest.raises(RuntimeError, match="installer broke"):
        await service.ensure_binaries(REMOTE, proxy_region="eu")

    hanging_downloads.check()


async def test_a_cancelled_prefetch_ends_its_downloads_first(
    service, standin_server, hanging_downloads
):
    standin_server.set_answer("download", Answer.hang())
    prefetch = asyncio.create_task(service.ensure_binaries(REMOTE, proxy_region="eu"))
    # Both downloads are under way at once.
    await hanging_downloads.requested(("kernel", KERNEL), ("gateway", GATEWAY))

    prefetch.cancel()
    with pytest.raises(asyncio.CancelledError):
        await prefetch

    hanging_downloads.check()


@pytest.mark.parametrize("ending", ["a_download_raises", "the_prefetch_is_cancelled"])
async def test_downloads_slow_to_wind_down_are_waited_for(
    service, daemon, trackers, monkeypatch, ending
):
    ended, started = [], asyncio.Event()

    async def execute(self, url, binary_type, version=None, tracker=None):
        if binary_type == "kernel" and ending == "a_download_raises":
            await started.wait()
            raise RuntimeError("kernel installer broke")
        started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            # One winds down at once, the other takes a few turns of the loop.
            for _ in range(1 if binary_type == "kernel" else 5):
                await asyncio.sleep(0)
            ended.append(binary_type)
            raise

    monkeypatch.setattr(install_binary.InstallBinaryService, "execute", execute)
    prefetch = asyncio.create_task(service.ensure_binaries(REMOTE, proxy_region="eu"))
    await started.wait()
    if ending == "the_prefetch_is_cancelled":
        prefetch.cancel()

    with pytest.raises(RuntimeError if ending == "a_download_raises" else asyncio.CancelledError):
        await prefetch

    expected = ["gateway"] if ending == "a_download_raises" else ["kernel", "gateway"]
    assert sorted(ended) == sorted(expected)
    assert [t.finish_calls for t in trackers] == [1]
    assert others(asyncio.all_tasks()) == []


async def test_a_download_that_cannot_be_made(
    service, daemon, trackers, gateway_install_cannot_be_made
):
    made = gateway_install_cannot_be_made

    with pytest.raises(RuntimeError, match="installer cannot start"):
        await service.ensure_binaries(REMOTE, proxy_region="eu")

    assert [inspect.getcoroutinestate(c) for c in made] == [inspect.CORO_CLOSED]
    assert [t.finish_calls for t in trackers] == [1]
