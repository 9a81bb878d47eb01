"""Whole binary prefetches against the stand-in server with the real daemon cache and installer:
what ends up installed, what the server saw, and a start afterwards that downloads nothing."""

import os
import sys
from pathlib import Path

import pytest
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
        assert not list(start_service._paths.downloads_dir.iterdir())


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
