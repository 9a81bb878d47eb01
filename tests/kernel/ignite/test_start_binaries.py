"""The binaries of a start: what is installed, the daemon's cache first, then downloads from the
local server, and the failures of each. A start that gets through is stopped at the launch."""

import asyncio
import inspect

import pytest
from tide_loom_kernel.application import install_binary
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.standin.server import DEFAULT_VERSIONS, Answer

REMOTE = "b-remote"
KERNEL, GATEWAY, RELAY = DEFAULT_VERSIONS["kernel"], DEFAULT_VERSIONS["gateway"], "1.0.0"
MACHINE_CODE = "m" * 64
STOP = "stopped where the test ends the start"  # the launch probe's message
TYPES = ("kernel", "gateway", "relay_client")


@pytest.fixture
def service(probed_service, daemon, machine_codes):
    return probed_service(MACHINE_CODE, machine_codes(MACHINE_CODE))


def passed_binaries(result):
    return result.success or result.error.message == STOP


def installed(runtime_paths, binary_type, version):
    return BinaryResolver(runtime_paths).resolve(binary_type, version) is not None


async def test_nothing_to_install(service, install_standin, daemon, perf, standin_server):
    install_standin("kernel", KERNEL)

    result = await service.execute(REMOTE)

    assert passed_binaries(result)
    assert perf["binary_resolve"] == {
        "browser_id": REMOTE,
        "runtime_browser_id": REMOTE,
        "kernel_cached": True,
        "needs_gateway": False,
        "gateway_cached": True,
        "relay_cached": True,
        "install_count": 0,
    }
    assert daemon.offered == [] and standin_server.downloads == []
    assert not {"daemon_cache_install", "foreground_install"} & set(perf)


async def test_missing_binaries_are_downloaded_together(
    service, daemon, perf, trackers, standin_server, runtime_paths
):
    standin_server.versions["relay_client"] = RELAY

    result = await service.execute(REMOTE, proxy_region="eu")

    assert passed_binaries(result)
    versions = [KERNEL, GATEWAY, RELAY]
    assert daemon.offered == [
        (t, v, standin_server.download_url(t, v)) for t, v in zip(TYPES, versions, strict=True)
    ]
    assert sorted(standin_server.downloads) == sorted(zip(TYPES, versions, strict=True))
    assert all(installed(runtime_paths, t, v) for t, v in zip(TYPES, versions, strict=True))
    assert [(t.types, t.finished) for t in trackers] == [(list(TYPES), True)]
    resolve = perf["binary_resolve"]
    assert [resolve[k] for k in ("kernel_cached", "gateway_cached", "relay_cached")] == [False] * 3
    assert resolve["install_count"] == 3
    assert perf["daemon_cache_install"]["installed_types"] == []
    assert perf["daemon_cache_install"]["remaining_count"] == 3
    assert perf["foreground_install"] == {
        "browser_id": REMOTE,
        "runtime_browser_id": REMOTE,
        "install_count": 3,
        "has_kernel_install": True,
    }


@pytest.mark.parametrize(
    ("serves", "downloaded"),
    [({"kernel"}, ["gateway"]), ({"kernel", "gateway"}, []), ({"gateway"}, ["kernel"])],
)
async def test_the_daemon_cache_goes_first(
    service, daemon, perf, trackers, standin_server, runtime_paths, serves, downloaded
):
    daemon.serves = serves

    result = await service.execute(REMOTE, proxy_region="eu")

    assert passed_binaries(result)
    assert [t for t, _, _ in daemon.offered] == ["kernel", "gateway"]
    assert perf["daemon_cache_install"]["installed_types"] == sorted(serves)
    assert perf["daemon_cache_install"]["remaining_count"] == len(downloaded)
    assert [t for t, _ in standin_server.downloads] == downloaded
    assert [t.types for t in trackers] == ([downloaded] if downloaded else [])
    assert ("foreground_install" in perf) is bool(downloaded)
    assert installed(runtime_paths, "kernel", KERNEL) and installed(
        runtime_paths, "gateway", GATEWAY
    )


@pytest.mark.parametrize(
    ("answer", "code", "message"),
    [
        (
            {"kernel_download_url": None},
            "KERNEL_NOT_AVAILABLE",
            f"Kernel {KERNEL} not available and no download URL provided",
        ),
        (
            {"gateway_download_url": None},
            "GATEWAY_BINARY_NOT_AVAILABLE",
            f"Gateway {GATEWAY} not available and no download URL provided",
        ),
        (
            {"kernel_download_url": None, "gateway_download_url": ""},
            "KERNEL_NOT_AVAILABLE",
            f"Kernel {KERNEL} not available and no download URL provided",
        ),
    ],
)
async def test_a_missing_binary_without_url(
    service, daemon, perf, standin_server, answer, code, message
):
    standin_server.start_config_overrides = answer

    result = await service.execute(REMOTE, proxy_region="eu")

    assert (result.error.name, result.error.message, result.error.retryable) == (
        code,
        message,
        False,
    )
    assert "binary_resolve" not in perf and daemon.offered == []
    assert service._runtimes == {}


async def test_a_relay_client_without_url_is_left_out(
    service, install_standin, daemon, perf, standin_server
):
    install_standin("kernel", KERNEL)
    standin_server.versions["relay_client"] = RELAY
    standin_server.start_config_overrides = {"relay_download_url": None}

    result = await service.execute(REMOTE)

    assert passed_binaries(result) and daemon.offered == []
    assert perf["binary_resolve"]["relay_cached"] is False
    assert perf["binary_resolve"]["install_count"] == 0


async def test_a_failed_download_fails_the_start(service, daemon, standin_server):
    standin_server.set_answer("download:kernel", Answer.fail(500, "no kernel today"))

    result = await service.execute(REMOTE)

    error = result.error
    assert (error.name, error.phase) == ("DOWNLOAD_FAILED", "download_binary")
    assert error.message.startswith("Failed to install kernel: ")
    assert (error.retryable, error.next_action) == (True, "retry")
    assert service._runtimes == {}


@pytest.mark.parametrize(
    ("failing", "message"),
    [
        ({"relay_client": "relay gone"}, None),
        ({"gateway": "g broken", "kernel": "k broken"}, "Failed to install kernel: k broken"),
        ({"gateway": None}, "Failed to install gateway: unknown error"),
        (
            {"kernel": "k" * 2345},
            "Failed to install kernel: " + "k" * 2000 + "\u2026 [cut 345 characters]",
        ),
    ],
)
async def test_installer_results(
    service, daemon, installer, standin_server, runtime_paths, failing, message
):
    standin_server.versions["relay_client"] = RELAY
    installer.failing = failing

    result = await service.execute(REMOTE, proxy_region="eu")

    if message is None:
        assert passed_binaries(result)
        assert not installed(runtime_paths, "relay_client", RELAY)
    else:
        assert (result.error.name, result.error.message) == ("DOWNLOAD_FAILED", message)


async def test_an_install_that_raises_stops_the_others(
    service, daemon, trackers, monkeypatch, standin_server
):
    started, outcome = asyncio.Event(), {}

    async def execute(self, url, binary_type, version=None, tracker=None):
        if binary_type == "kernel":
            await started.wait()
            raise RuntimeError("installer broke")
        started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            await asyncio.sleep(0)  # an install that takes a moment to wind down
            outcome[binary_type] = "cancelled"
            raise

    monkeypatch.setattr(install_binary.InstallBinaryService, "execute", execute)

    result = await service.execute(REMOTE, proxy_region="eu")

    assert (result.error.name, result.error.message) == ("BROWSER_LAUNCH_FAILED", "installer broke")
    assert outcome == {"gateway": "cancelled"}
    assert [t.finish_calls for t in trackers] == [1]
    assert service._runtimes == {}


async def test_a_download_that_cannot_be_made(
    service, daemon, trackers, gateway_install_cannot_be_made
):
    """The gateway's install cannot even be made: the kernel's, made already, is closed without
    running, and the tracker still finishes."""
    made = gateway_install_cannot_be_made

    result = await service.execute(REMOTE, proxy_region="eu")

    assert (result.error.name, result.error.message) == (
        "BROWSER_LAUNCH_FAILED",
        "installer cannot start",
    )
    assert [inspect.getcoroutinestate(c) for c in made] == [inspect.CORO_CLOSED]
    assert [t.finish_calls for t in trackers] == [1]
