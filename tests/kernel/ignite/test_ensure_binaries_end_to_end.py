"""Whole binary prefetches against the stand-in server with the real daemon cache and installer:
what ends up installed, what the server saw, and a start afterwards that downloads nothing."""

import os
import sys
from pathlib import Path

import pytest
from tide_loom_kernel.application import install_binary, kept_downloads
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.standin.server import DEFAULT_VERSIONS, Answer

REMOTE = "b-remote"
KERNEL, GATEWAY, RELAY = DEFAULT_VERSIONS["kernel"], DEFAULT_VERSIONS["gateway"], "1.0.0"
DAEMON_MODULE = "tide_loom_cli.command_daemon.downloads"


@pytest.fixture
def no_daemon(monkeypatch):
    """A kernel without the command daemon's module: every binary goes to the installer."""
    monkeypatch.setitem(sys.modules, DAEMON_MODULE, None)


def installed(service, binary_type, version):
    return BinaryResolver(service._paths).resolve(binary_type, version) is not None


def downloads_asked(standin_server, binary_type):
    """How often the server was asked for a download of that type."""
    return sum(r.path.startswith(f"/downloads/{binary_type}/") for r in standin_server.requests)


async def test_nothing_to_fetch(start_service, standin_server, install_standin):
    install_standin("kernel", KERNEL)
    install_standin("gateway", GATEWAY)

    result = await start_service.ensure_binaries(REMOTE, proxy_region="eu")

    assert result.success is True
    assert (
        downloads_asked(standin_server, "kernel") == downloads_asked(standin_server, "gateway") == 0
    )
    assert standin_server.open_sessions() == []


async def test_kernel_gateway_and_relay_downloaded_by_the_installer(
    start_service, standin_server, no_daemon
):
    standin_server.versions["relay_client"] = RELAY
    start_service._machine_code_service = None
    start_service._config["machine_code"] = "m" * 64
    machine_id = start_service._paths.machine_id_file
    machine_id.write_text('{"machine_code": "stale"}\n')

    result = await start_service.ensure_binaries(REMOTE, proxy_region="eu")

    assert result.success is True
    assert sorted(standin_server.downloads) == [
        ("gateway", GATEWAY),
        ("kernel", KERNEL),
        ("relay_client", RELAY),
    ]
    assert installed(start_service, "kernel", KERNEL)
    assert installed(start_service, "gateway", GATEWAY)
    assert installed(start_service, "relay_client", RELAY)
    assert not machine_id.exists()
    assert standin_server.open_sessions() == []


async def test_the_daemon_cache_serves_one_and_the_installer_the_other(
    start_service, standin_server
):
    # The daemon's attempt at the gateway is refused once; the installer then gets it.
    standin_server.set_answer("download:gateway", Answer.refuse(), times=1)

    result = await start_service.ensure_binaries(REMOTE, proxy_region="eu")

    assert result.success is True
    assert installed(start_service, "kernel", KERNEL)
    assert installed(start_service, "gateway", GATEWAY)
    assert downloads_asked(standin_server, "kernel") == 1
    assert downloads_asked(standin_server, "gateway") == 2


@pytest.mark.parametrize(
    ("binary_type", "answer", "failure"),
    [
        ("relay_client", Answer.fail(500, "relay gone"), None),
        ("kernel", Answer.fail(500, "disk full"), "Failed to install kernel: "),
        (
            "kernel",
            Answer.reply(200, b"neither an archive nor a program"),
            "Failed to install kernel: ",
        ),
        ("gateway", Answer.truncate(), "Failed to install gateway: "),
    ],
    ids=["relay_fails", "kernel_fails", "corrupt_kernel_archive", "truncated_gateway"],
)
async def test_failed_downloads(start_service, standin_server, binary_type, answer, failure):
    standin_server.versions["relay_client"] = RELAY
    standin_server.set_answer(f"download:{binary_type}", answer)
    version = {"kernel": KERNEL, "gateway": GATEWAY, "relay_client": RELAY}[binary_type]

    result = await start_service.ensure_binaries(REMOTE, proxy_region="eu")

    assert not installed(start_service, binary_type, version)
    # The daemon's try and the installer's; neither keeps what it could not install.
    assert downloads_asked(standin_server, binary_type) == 2
    cache = Path(os.environ["TIDE_LOOM_DOWNLOAD_CACHE_DIR"])
    assert not list(cache.glob(f"{binary_type}_*"))
    if failure is None:
        assert result.success is True
        assert installed(start_service, "kernel", KERNEL)
    else:
        assert (result.error.name, result.error.phase) == ("DOWNLOAD_FAILED", "download_binary")
        assert result.error.message.startswith(failure)
        # Only what arrived of the very file is kept, for the next download to go on from.
        left = sorted(p.suffix for p in start_service._paths.downloads_dir.iterdir())
        assert left == ([".json", ".part"] if answer.kind == "truncate" else [])


async def test_a_server_refusal_for_a_deleted_browser(start_service, standin_server):
    DirManager(start_service._paths).ensure_browser_dirs(REMOTE)
    standin_server.set_answer("start_config", Answer.refuse("Browser not found"))

    result = await start_service.ensure_binaries(REMOTE)

    assert (result.error.name, result.error.message) == (
        "START_CONFIG_REQUEST_FAILED",
        "Browser not found",
    )
    assert not start_service._paths.browser_base_dir(REMOTE).exists()
    assert downloads_asked(standin_server, "kernel") == 0


async def test_a_standalone_custom_proxy_takes_its_gateway_configuration(
    start_service, standin_server
):
    standin_server.gateway_config_overrides = {
        "gateway_version": "4.3.0",
        "gatewayDownloadUrl": standin_server.download_url("gateway", "4.3.0"),
        "gateway_download_url": None,
    }

    result = await start_service.ensure_binaries(REMOTE, proxy_url="socks5://u:p@127.0.0.1:1080")

    assert result.success is True
    assert installed(start_service, "gateway", "4.3.0")
    assert not installed(start_service, "gateway", GATEWAY)
    [payload] = standin_server.gateway_config_requests()
    [upstream] = payload["proxy_infos"]
    assert (upstream["proxy_type"], upstream["port"], upstream["username"]) == ("socks5", 1080, "u")
    [request] = standin_server.start_config_requests()
    assert request["custom_proxy"]["proxy_host"] == "127.0.0.1"
    assert "gateway_runtime_offer" not in request
    assert standin_server.sessions_closed == standin_server.sessions_opened != []


async def test_a_start_after_the_prefetch_downloads_nothing(
    start_service, standin_server, quick_asyncio, process_guard
):
    prefetched = await start_service.ensure_binaries(REMOTE, proxy_region="eu")
    assert prefetched.success is True
    asked = len(standin_server.requests)

    started = await start_service.execute(REMOTE, proxy_region="eu", headless=True)

    assert started.success is True, started.error
    assert not [r for r in standin_server.requests[asked:] if r.path.startswith("/downloads/")]
    assert started.data.gateway_pid is not None


# -- a build downloaded slowly, or cut off part-way ------------------------------------------
# Scaled down: an archive of about a megabyte at a quarter of a megabyte a second, with the
# cache's wait lowered below what the download takes (a real build: 200 MB at 1 MB/s against a
# wait of 180 s).

PADDING = 1 << 20
RATE = 256 << 10


@pytest.fixture
def slow_kernel(start_service, standin_server, install_standin, ignite, monkeypatch):
    """A kernel archive of about a megabyte served at RATE; the gateway is in place already. The
    cache's wait, and any fixed bound on a whole download, well below what the download takes."""
    install_standin("gateway", GATEWAY)
    standin_server.archive_padding = PADDING
    standin_server.download_rate = RATE
    monkeypatch.setattr(ignite, "_DAEMON_CACHE_INSTALL_WAIT_SECONDS", 1.0)
    monkeypatch.setattr(install_binary, "DOWNLOAD_TOTAL_TIMEOUT", 1.0, raising=False)
    return standin_server.archive("kernel", KERNEL)


def cache_entries(binary_type):
    cache = Path(os.environ["TIDE_LOOM_DOWNLOAD_CACHE_DIR"])
    return sorted(p.suffix for p in cache.glob(f"{binary_type}_*"))


@pytest.mark.parametrize("daemon_cache", [True, False], ids=["with-cache", "installer-alone"])
async def test_a_slow_steady_download_installs_once_in_the_first_open(
    start_service, standin_server, slow_kernel, monkeypatch, daemon_cache
):
    if not daemon_cache:
        monkeypatch.setitem(sys.modules, DAEMON_MODULE, None)

    result = await start_service.ensure_binaries(REMOTE, proxy_region="eu")

    assert result.success is True, result.error
    assert installed(start_service, "kernel", KERNEL)
    # With the cache, the installer waited for its download instead of starting its own.
    assert downloads_asked(standin_server, "kernel") == 1
    assert standin_server.body_bytes_sent < 1.3 * len(slow_kernel)
    assert cache_entries("kernel") == ([".bin", ".json"] if daemon_cache else [])
    assert not list(start_service._paths.downloads_dir.iterdir())


async def test_a_stalled_download_says_what_arrived_and_the_next_open_goes_on(
    start_service, standin_server, slow_kernel, monkeypatch
):
    # The cache's download and then the installer's each stop a quarter of the way in.
    standin_server.set_answer("download:kernel", Answer.stall(len(slow_kernel) // 4), times=2)

    # Short only for the downloads that must stall: the next open's gets the normal bound.
    with monkeypatch.context() as short:
        short.setattr(kept_downloads, "STALL_SECONDS", 2.0)
        stalled = await start_service.ensure_binaries(REMOTE, proxy_region="eu")

    assert stalled.success is False and stalled.error.name == "DOWNLOAD_FAILED"
    url = standin_server.download_url("kernel", KERNEL)
    assert stalled.error.message.startswith(f"Failed to install kernel: download of {url} stalled")
    assert stalled.error.message.endswith(
        f"{kept_downloads.amount(len(slow_kernel) // 4 * 2)} of "
        f"{kept_downloads.amount(len(slow_kernel))} arrived and are kept: the next open goes on "
        "from there"
    )
    assert not installed(start_service, "kernel", KERNEL)
    assert cache_entries("kernel") == []

    again = await start_service.ensure_binaries(REMOTE, proxy_region="eu")

    assert again.success is True, again.error
    assert installed(start_service, "kernel", KERNEL)
    # Each download went on from where the one before it stopped.
    ranges = [r.headers.get("range") for r in standin_server.requests_to(_path(url))]
    quarter = len(slow_kernel) // 4
    assert ranges == [None, f"bytes={quarter}-", f"bytes={2 * quarter}-"]
    assert standin_server.body_bytes_sent < 1.3 * len(slow_kernel)


def _path(url):
    return "/" + url.split("/", 3)[3]
