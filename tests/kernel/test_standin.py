"""The stand-in server and binaries, each on its own, then the host components of a start driven
through them on loopback: real HTTP, real processes, real Unix sockets."""

from __future__ import annotations

import asyncio
import functools
import json
import os
import secrets
import signal
import socket
import sys

import httpx
import pytest
from support.binary_installs import INSTALLERS, install_with_service
from support.builders import gateway_payload
from support.polling import eventually
from tide_loom_cli.command_daemon import downloads
from tide_loom_kernel.application import kept_downloads
from tide_loom_kernel.application.install_binary import InstallBinaryService, ProgressTracker
from tide_loom_kernel.application.kernel_integrity import verify_kernel_integrity
from tide_loom_kernel.domain.enums import ProxyType
from tide_loom_kernel.domain.models import GatewayProxyInfo, StartConfigIpc, StartConfigRequest
from tide_loom_kernel.infrastructure.api.http_client import ApiHTTPError, ApiTransportError
from tide_loom_kernel.infrastructure.api.kernel_api import GATEWAY_CONFIG_PATH, START_CONFIG_PATH
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.infrastructure.browser.cdp_healthcheck import verify_cdp_health
from tide_loom_kernel.infrastructure.browser.launcher import (
    KernelLauncher,
    kernel_process_diagnostics,
)
from tide_loom_kernel.infrastructure.gateway.launcher import GatewayLauncher
from tide_loom_kernel.infrastructure.gateway.line_selector import select_gateway_lines_after_start
from tide_loom_kernel.infrastructure.ipc.browser_ipc_client import BrowserIpcClient
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.infrastructure.runtime.machine_code import MachineCodeService
from tide_loom_kernel.infrastructure.runtime.platform_env import (
    current_os_version,
    detect_arch,
    detect_os,
)
from tide_loom_kernel.standin import archives
from tide_loom_kernel.standin.server import Answer, StandInServer, decode_opaque, encode_opaque

pytestmark = pytest.mark.usefixtures("no_env_settings")

WAIT = 60.0  # bound of every wait for a process or a socket (generous: it ends on the event)


def _request(*, listener="/run/l.sock", proxy_type=None, offer=None, proxy=None, **fields):
    fields = {"machine_code": "mc", "user_data_path": "/profiles/rt-1", **fields}
    return StartConfigRequest(
        browser_id="b1",
        ipc=StartConfigIpc(
            browser_window_name="b1",
            from_client_pipe="/run/from.sock",
            is_pipe=False,
            rnclient_window_name=listener,
            to_client_pipe=listener,
        ),
        proxy_type=proxy_type,
        gateway_runtime_offer=offer,
        proxy=proxy,
        **fields,
    )


# -- the server ---------------------------------------------------------------------------


async def test_start_config_answer_names_downloads_and_carries_the_ipc_names(standin_server):
    standin_server.versions.update(kernel="131.0.1", relay_client="1.5")
    standin_server.start_config_overrides = {"browser_app_version": ""}
    request = _request(
        proxy_type=int(ProxyType.DYNAMIC), offer=gateway_payload(), proxy={"host": "127.0.0.1"}
    )
    response = await standin_server.kernel_api().start_config(request)

    assert response.success and response.session_id == standin_server.sessions_opened[0]
    assert (response.browser_app_version, response.kernel_version) == ("", "131.0.1")
    for binary_type, version, url in (
        ("kernel", response.kernel_version, response.kernel_download_url),
        ("gateway", response.gateway_version, response.gateway_download_url),
        ("relay_client", "1.5", response.relay_download_url),
    ):
        assert url == standin_server.download_url(binary_type, version)
    init = decode_opaque(response.encrypted_initjson)
    assert init["browser_id"] == "b1" and init["ipc"]["to_client_pipe"] == "/run/l.sock"
    sent_offer = gateway_payload().model_dump(mode="json", exclude_none=True)
    assert decode_opaque(response.encrypted_gateway_payload) == sent_offer
    assert decode_opaque(response.encrypted_user_data_path) == {"user_data_path": "/profiles/rt-1"}
    assert standin_server.start_config_requests() == [
        request.model_dump(mode="json", exclude_none=True)
    ]


DYNAMIC, CUSTOM, NONE, STATIC = (
    int(t) for t in (ProxyType.DYNAMIC, ProxyType.CUSTOM, ProxyType.NONE, ProxyType.STATIC)
)


@pytest.mark.parametrize(
    "request_type, offer, server_type, session, payload",
    [
        (None, False, None, False, None),
        (NONE, False, None, False, None),
        (DYNAMIC, True, None, True, "offer"),
        (CUSTOM, False, None, True, None),  # comes from the gateway configuration call
        (None, False, STATIC, True, "server"),
    ],
    ids=["no-proxy", "proxy-none", "dynamic", "custom", "server-side-static"],
)
async def test_start_config_session_and_gateway_payload_follow_the_proxy_choice(
    standin_server, request_type, offer, server_type, session, payload
):
    standin_server.proxy_type = server_type
    request = _request(proxy_type=request_type, offer=gateway_payload() if offer else None)
    response = await standin_server.kernel_api().start_config(request)
    assert response.proxy_type == (server_type if server_type is not None else request_type)
    assert (response.session_id is not None) is session
    if payload is None:
        assert response.encrypted_gateway_payload is None
    else:
        decoded = decode_opaque(response.encrypted_gateway_payload)
        assert ("inbound_info" in decoded) is (payload == "offer")


@pytest.mark.parametrize("deleted_by", ["its delete", "another client"])
async def test_a_deleted_browser_is_started_no_more(standin_server, deleted_by):
    browsers = standin_server.browser_resources
    browser_id = browsers.add(name="shop", browser_id="b1")
    api = standin_server.kernel_api()
    assert (await api.start_config(_request())).success
    if deleted_by == "its delete":
        async with httpx.AsyncClient(base_url=standin_server.base_url) as client:
            assert (await client.delete(f"/v2/browser/{browser_id}")).status_code == 200
    else:
        browsers.remove(browser_id)
    refused = await api.start_config(_request())
    assert (refused.success, refused.error_message) == (False, "Browser not found")
    browsers.add(name="shop", browser_id=browser_id)  # made again under its id
    assert (await api.start_config(_request())).success


async def _start(api):
    return await api.start_config(_request())


async def _gateway(api):
    return await api.fetch_gateway_config(gateway_payload())


async def _close(api):
    return await api.close_proxy_session(5)


@pytest.mark.parametrize(
    "route, call, answer, expected",
    [
        ("start_config", _start, Answer.refuse("Browser not found"), "Browser not found"),
        ("start_config", _start, Answer.refuse(), "start configuration refused"),
        ("start_config", _start, Answer.fail(503, "maintenance"), (ApiHTTPError, "503.*maint")),
        ("start_config", _start, Answer.hang(), (ApiTransportError, "start-config")),
        ("start_config", _start, Answer.drop(), (ApiTransportError, "start-config")),
        ("gateway_config", _gateway, Answer.refuse(), (ApiHTTPError, "403")),
        ("gateway_config", _gateway, Answer.hang(), (ApiTransportError, "gateway-config")),
        ("close_proxy_session", _close, Answer.refuse(), (ApiHTTPError, "404.*not found")),
    ],
    ids=[
        "start-refused",
        "start-refused-default",
        "start-fails",
        "start-never-answers",
        "start-hangs-up",
        "gateway-refused",
        "gateway-never-answers",
        "close-refused",
    ],
)
async def test_one_shot_answers_per_route(standin_server, route, call, answer, expected):
    standin_server.set_answer(route, answer, times=1)
    # Short only where the wait must run out: an answer that must arrive gets the default wait.
    api = standin_server.kernel_api(**({"http_timeout": 0.5} if answer.kind == "hang" else {}))
    if isinstance(expected, str):
        refused = await call(api)
        assert (refused.success, refused.error_message) == (False, expected)
    else:
        with pytest.raises(expected[0], match=expected[1]):
            await call(api)
    # The one-shot answer is used up: the normal answer again.
    assert await call(standin_server.kernel_api())


def test_queued_answers_come_before_the_standing_one(standin_server):
    standin_server.set_answer("start_config", Answer.fail(500, "standing"))
    standin_server.set_answer("start_config", Answer.reply(200, {"success": True}), times=2)
    standin_server.set_answer("download:kernel", Answer.fail(500))
    with httpx.Client(trust_env=False, timeout=WAIT) as client:

        def start():
            return client.post(standin_server.url(START_CONFIG_PATH), json={"browser_id": "b1"})

        assert [start().status_code for _ in range(3)] == [200, 200, 500]
        standin_server.reset_answers()
        assert start().json()["kernel_version"] == "130.0.6723.1"
        # An answer for one binary type leaves the other downloads alone.
        standin_server.set_answer("download:kernel", Answer.fail(500))
        assert client.get(standin_server.download_url("kernel", "1")).status_code == 500
        assert client.get(standin_server.download_url("gateway", "1")).status_code == 200
    with pytest.raises(ValueError):
        standin_server.set_answer("download:browser", Answer.ok())


async def test_gateway_config_and_session_close(standin_server):
    api = standin_server.kernel_api()
    standin_server.gateway_config_overrides = {"gateway_version": None, "gatewayVersion": "4.3"}
    answer = await api.fetch_gateway_config(gateway_payload(web_port=4242))
    sent = gateway_payload(web_port=4242).model_dump(mode="json")
    assert decode_opaque(answer.get("encrypted_gateway_payload")) == sent
    assert answer.get("gateway_version") is None and answer.get("gatewayVersion") == "4.3"
    assert answer.get("gateway_download_url") == standin_server.download_url("gateway", "4.2.0")

    assert standin_server.gateway_config_requests() == [sent]

    first = await api.start_config(_request(proxy_type=DYNAMIC, offer=gateway_payload()))
    second = await api.start_config(_request(proxy_type=DYNAMIC, offer=gateway_payload()))
    await api.close_proxy_session(first.session_id)
    assert standin_server.sessions_closed == [first.session_id]
    assert standin_server.open_sessions() == [second.session_id]


async def test_api_key_and_malformed_requests_are_refused():
    with StandInServer(api_key="key-1") as server:
        with pytest.raises(ApiHTTPError, match="401"):
            await server.kernel_api(api_key="other").start_config(_request())
        assert (await server.kernel_api().start_config(_request())).success
        with pytest.raises(ApiHTTPError, match="422"):
            await server.kernel_api().fetch_gateway_config({"inbound_info": {}})


_SUBMITTED_SECRET = "pw-the-server-must-not-echo"


@pytest.mark.parametrize(
    "path, body, problem",
    [
        (
            START_CONFIG_PATH,
            {
                "browser_id": "b1",
                "custom_proxy": {
                    "proxy_protocol": "http",
                    "proxy_port": 1,
                    "proxy_password": _SUBMITTED_SECRET,
                },
            },
            "custom_proxy.proxy_host: Field required",
        ),
        (
            GATEWAY_CONFIG_PATH,
            {"inbound_info": {"port": 1, "username": "u", "password": _SUBMITTED_SECRET}},
            "web_server_info: Field required",
        ),
        (
            GATEWAY_CONFIG_PATH,
            {"inbound_info": {"port": _SUBMITTED_SECRET, "username": "u", "password": "p"}},
            "inbound_info.port: Input should be a valid integer",
        ),
        (START_CONFIG_PATH, b'{"browser_id": "' + _SUBMITTED_SECRET.encode(), "body is not JSON"),
    ],
    ids=["missing-field", "missing-section", "bad-value", "not-json"],
)
def test_malformed_bodies_are_refused_without_echoing_their_values(
    standin_server, path, body, problem
):
    content = body if isinstance(body, bytes) else json.dumps(body).encode()
    with httpx.Client(trust_env=False, timeout=WAIT) as client:
        response = client.post(standin_server.url(path), content=content)
    message = response.json()["error_message"]
    assert response.status_code == 422 and problem in message
    assert _SUBMITTED_SECRET not in response.text


# -- downloads ----------------------------------------------------------------------------


@INSTALLERS
async def test_downloaded_stand_in_installs_as_a_runnable_kernel(
    standin_server, runtime_paths, install
):
    standin_server.modes["kernel"] = "exit:4"
    installed, error = await install(
        runtime_paths, standin_server.download_url("kernel", "130.1"), "130.1"
    )
    assert installed and error is None
    kernel = BinaryResolver(runtime_paths).resolve_kernel("130.1")
    assert kernel.name == "tide-loom-kernel"
    assert kernel.read_text().splitlines()[0] == f"#!{sys.executable}"
    assert json.loads((kernel.parent / "standin.json").read_text()) == {
        "binary_type": "kernel",
        "version": "130.1",
        "mode": "exit:4",
    }
    assert verify_kernel_integrity(runtime_paths.kernel_dir("130.1")) == (True, [])
    assert standin_server.downloads == [("kernel", "130.1")]

    process = await asyncio.create_subprocess_exec(kernel, stdout=asyncio.subprocess.DEVNULL)
    assert await asyncio.wait_for(process.wait(), WAIT) == 4


@INSTALLERS
@pytest.mark.parametrize(
    "answer, message, kept",
    [
        (Answer.refuse(), "HTTP 403", False),
        (Answer.fail(500), "HTTP 500", False),
        (Answer.hang(), "stalled: nothing arrived in 0.3 s", False),
        (Answer.drop(), "disconnected", False),
        (Answer.truncate(), "peer closed", True),
    ],
    ids=["refused", "fails", "never-answers", "hangs-up", "cut-short"],
)
async def test_failed_downloads_install_nothing(
    standin_server, runtime_paths, monkeypatch, install, answer, message, kept
):
    # Short only where the wait must run out: an answer that must arrive gets the normal bound.
    if answer.kind == "hang":
        monkeypatch.setattr(kept_downloads, "STALL_SECONDS", 0.3)
    standin_server.set_answer("download:kernel", answer)
    installed, error = await install(
        runtime_paths, standin_server.download_url("kernel", "1.0"), "1.0"
    )
    assert not installed and message in error
    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is None
    assert not runtime_paths.kernel_dir("1.0").exists()
    # Only what arrived of the very file is kept, for the next download to go on from.
    left = sorted(p.suffix for p in runtime_paths.downloads_dir.iterdir())
    assert left == ([".json", ".part"] if kept else [])
    assert error.endswith("the next open goes on from there") is kept
    cache = downloads.cache_dir_for(runtime_paths.root)
    assert not cache.exists() or [p.name for p in cache.iterdir()] == []


@INSTALLERS
async def test_a_download_inflating_past_its_bound_is_refused_and_leaves_nothing(
    standin_server, runtime_paths, monkeypatch, install
):
    # The bound lowered: the build's archive followed by blanks, a sixteenth of a MiB on the
    # wire, inflates to eight times the bound.
    bound = 8 << 20
    monkeypatch.setattr(kept_downloads, "MAX_DOWNLOAD_BYTES", bound)
    standin_server.set_answer("download:kernel", Answer.inflating(8 * bound))
    url = standin_server.download_url("kernel", "1.0")

    installed, error = await install(runtime_paths, url, "1.0")

    assert not installed
    assert error == f"download of {url}: the server's answer is over {bound} bytes; refused"
    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is None
    assert list(runtime_paths.downloads_dir.iterdir()) == []
    cache = downloads.cache_dir_for(runtime_paths.root)
    assert not cache.exists() or [p.name for p in cache.iterdir()] == []


async def test_the_installer_ends_a_trickling_download_by_its_progress(
    standin_server, runtime_paths, monkeypatch
):
    # A byte every half second: less than the progress bound, here lowered, asks for.
    monkeypatch.setattr(kept_downloads, "STALL_SECONDS", 2.0)
    standin_server.set_answer("download:kernel", Answer.trickle("body"))
    url = standin_server.download_url("kernel", "1.0")

    installed, error = await asyncio.wait_for(install_with_service(runtime_paths, url, "1.0"), WAIT)

    assert not installed
    assert error.startswith(f"download of {url} stalled: less than 64 KB arrived in 2 s; ")
    # The stand-in names its file: what arrived is kept.
    assert error.endswith("arrived and are kept: the next open goes on from there")


def _cache_entries(runtime_paths):
    cache = downloads.cache_dir_for(runtime_paths.root)
    return sorted(p.suffix for p in cache.iterdir()) if cache.exists() else []


async def test_the_caches_download_goes_on_past_its_callers_wait_and_publishes_its_entry(
    standin_server, runtime_paths
):
    # About a megabyte at a quarter of a megabyte a second: longer than the caller waits.
    standin_server.archive_padding = 1 << 20
    standin_server.download_rate = 256 << 10
    archive = standin_server.archive("kernel", "1.0")
    ensure = functools.partial(
        downloads.ensure_download_task_installed,
        resource_id="kernel:1.0", url=standin_server.download_url("kernel", "1.0"),
        binary_type="kernel", version="1.0", root_dir=str(runtime_paths.root),
    )  # fmt: skip

    waited = await asyncio.to_thread(ensure, timeout_seconds=0.5)

    assert (waited.status, waited.install_status) == ("timeout", "skipped")
    assert waited.error.startswith("the download of kernel 1.0 goes on in the background (")
    assert waited.error.endswith(" so far) and installs once complete")
    await eventually(lambda: _cache_entries(runtime_paths) == [".bin", ".json"])
    assert BinaryResolver(runtime_paths).resolve_kernel("1.0") is not None
    # A later call takes the entry (or, still ending, the download that published it).
    later = await asyncio.to_thread(ensure, timeout_seconds=WAIT)
    assert later.status in ("cache-hit", "success") and later.install_status == "installed"
    assert standin_server.downloads == [("kernel", "1.0")]
    assert standin_server.body_bytes_sent == len(archive)


_INSTALL_IN_ANOTHER_PROCESS = """
import asyncio, sys
from tide_loom_kernel.application.install_binary import InstallBinaryService
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

service = InstallBinaryService(RuntimePaths(sys.argv[2]))
result = asyncio.run(service.execute(sys.argv[1], "kernel", version="1.0"))
print(result.success, result.error and result.error.message)
"""


async def test_another_process_waits_for_the_download_under_way_instead_of_its_own(
    standin_server, runtime_paths
):
    # Another session's server, say: its installer finds the cache's download under way here.
    standin_server.archive_padding = 1 << 20
    standin_server.download_rate = 256 << 10
    archive = standin_server.archive("kernel", "1.0")
    url = standin_server.download_url("kernel", "1.0")
    waited = await asyncio.to_thread(
        downloads.ensure_download_task_installed,
        resource_id="kernel:1.0", url=url, binary_type="kernel", version="1.0",
        root_dir=str(runtime_paths.root), timeout_seconds=0.2,
    )  # fmt: skip
    assert waited.status == "timeout"

    process = await asyncio.create_subprocess_exec(
        sys.executable, "-c", _INSTALL_IN_ANOTHER_PROCESS, url, str(runtime_paths.root),
        stdout=asyncio.subprocess.PIPE,
    )  # fmt: skip
    output, _ = await asyncio.wait_for(process.communicate(), WAIT)

    assert output.decode().strip() == "True None"
    assert standin_server.downloads == [("kernel", "1.0")]
    assert standin_server.body_bytes_sent == len(archive)


async def test_what_arrived_of_another_file_is_never_gone_on_from(
    standin_server, runtime_paths, monkeypatch
):
    # Scaled down: 2 s and 16 KB for 30 s and 64 KB. The new build comes at a pace that makes
    # the progress asked for ten times over, yet reaches what was kept only after the stall
    # bound: its progress counts from nothing, not from what the part held.
    monkeypatch.setattr(kept_downloads, "STALL_SECONDS", 2.0)
    monkeypatch.setattr(kept_downloads, "PROGRESS_BYTES", 16 << 10)
    standin_server.archive_padding = 1 << 20
    url = standin_server.download_url("kernel", "1.0")
    half = len(standin_server.archive("kernel", "1.0")) // 2
    standin_server.set_answer("download:kernel", Answer.stall(half), times=1)
    installed, error = await install_with_service(runtime_paths, url, "1.0")
    assert not installed and error.endswith("the next open goes on from there")

    # The server now has another build under that URL: it answers the Range with all of it.
    standin_server.modes["kernel"] = "exit:4"
    standin_server.download_rate = 160 << 10
    installed, error = await install_with_service(runtime_paths, url, "1.0")

    assert (installed, error) == (True, None)
    kernel_dir = runtime_paths.kernel_dir("1.0")
    assert [r.headers.get("range") for r in standin_server.requests] == [None, f"bytes={half}-"]
    assert json.loads(next(kernel_dir.rglob("standin.json")).read_text())["mode"] == "exit:4"
    assert verify_kernel_integrity(kernel_dir) == (True, [])
    assert list(runtime_paths.downloads_dir.iterdir()) == []


_KILLED_IN_THE_INSTALL = """
import os, signal, sys
from tide_loom_cli.command_daemon import downloads

# The session server ended (a session close, a kill) while the download was being installed.
downloads.install_binary_file = lambda *args, **kwargs: os.kill(os.getpid(), signal.SIGKILL)
downloads.ensure_download_task_installed(
    resource_id="kernel:1.0", url=sys.argv[1], binary_type="kernel", version="1.0",
    root_dir=sys.argv[2], timeout_seconds=60.0,
)
"""


async def test_an_install_cut_short_leaves_no_cache_entry(standin_server, runtime_paths, tmp_path):
    url = standin_server.download_url("kernel", "1.0")
    cache = tmp_path / "download-cache"
    env = {**os.environ, "TIDE_LOOM_DOWNLOAD_CACHE_DIR": str(cache)}
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-c", _KILLED_IN_THE_INSTALL, url, str(runtime_paths.root), env=env
    )
    assert await asyncio.wait_for(process.wait(), 60) == -signal.SIGKILL

    assert [p.name for p in cache.iterdir() if p.suffix in (".bin", ".json")] == []
    record = await asyncio.to_thread(
        downloads.ensure_download_task_installed,
        resource_id="kernel:1.0", url=url, binary_type="kernel", version="1.0",
        root_dir=str(runtime_paths.root), timeout_seconds=WAIT,
    )  # fmt: skip
    assert (record.status, record.install_status) == ("success", "installed")


# -- the stand-in binaries ----------------------------------------------------------------


@pytest.mark.parametrize(
    "baked, env, outcome",
    [
        ("ok", None, "connected"),
        ("close-ipc", None, "lost"),
        ("ok", "drop-ipc", "hung-up"),
        ("no-ipc", None, "silent"),
        ("exit:7", None, "exited"),
    ],
)
async def test_stand_in_kernel_behaviours(
    runtime_paths, ipc_endpoints, tmp_path, monkeypatch, port_for_a_child, baked, env, outcome
):
    if env:
        monkeypatch.setenv("TIDE_LOOM_STANDIN_KERNEL_MODE", env)
    script = archives.write_binary(tmp_path / "kernel", "kernel", "1.0", baked)
    listener = ipc_endpoints.create_start_config_listener_name("rt-1", secrets.token_hex(8))
    client = BrowserIpcClient(endpoint=ipc_endpoints.resolve_listener_endpoint(listener))
    await client.start_server()
    launcher = KernelLauncher(runtime_paths)
    init = encode_opaque({"browser_id": "b1", "ipc": {"to_client_pipe": listener}})
    launcher.write_initjson("rt-1", init, target_dir=runtime_paths.browser_profile_dir("rt-1"))
    port = port_for_a_child
    process = await launcher.launch(script, "rt-1", debug_port=port, extra_args=["--no-sandbox"])
    try:
        if outcome == "exited":
            assert await asyncio.wait_for(process.wait(), WAIT) == 7
            with pytest.raises(TimeoutError):
                await client.accept_connection(timeout=0.2)
            text = kernel_process_diagnostics(process)
            assert "exit_code=7" in text and "exiting at once" in text
            return
        if outcome == "silent":
            # Up and serving DevTools, but it never joins the IPC listener.
            assert (await verify_cdp_health(port, timeout=WAIT)).healthy
            with pytest.raises(TimeoutError):
                await client.accept_connection(timeout=0.5)
            return
        if outcome == "hung-up":
            with pytest.raises(ConnectionError, match="before its hello"):
                await client.accept_connection(timeout=WAIT)
            return
        await client.accept_connection(timeout=WAIT)
        assert client.peer_pid == process.pid
        assert client.peer_hello["version"] == "1.0" and client.peer_hello["browser_id"] == "b1"
        lost = asyncio.Event()
        await client.start_monitoring(lambda _client: lost.set())
        if outcome == "lost":
            await asyncio.wait_for(lost.wait(), WAIT)
            return
        health = await verify_cdp_health(port, timeout=WAIT)
        assert health.healthy and health.browser == "TideLoomStandIn/1.0"
        await client.send({"type": "ping", "id": 1})
        assert await client.receive(timeout=WAIT) == {"type": "pong", "id": 1}
        assert not lost.is_set() and process.returncode is None
    finally:
        await client.close()


@pytest.mark.parametrize("asked", ["own-choice", "given", "taken"])
async def test_stand_in_kernel_names_the_devtools_port_it_serves(
    runtime_paths, ipc_endpoints, tmp_path, http_server, port_for_a_child, asked
):
    script = archives.write_binary(tmp_path / "kernel", "kernel", "1.0", "ok")
    listener = ipc_endpoints.create_start_config_listener_name("rt-1", secrets.token_hex(8))
    client = BrowserIpcClient(endpoint=ipc_endpoints.resolve_listener_endpoint(listener))
    await client.start_server()
    launcher = KernelLauncher(runtime_paths)
    init = encode_opaque({"browser_id": "b1", "ipc": {"to_client_pipe": listener}})
    launcher.write_initjson("rt-1", init, target_dir=runtime_paths.browser_profile_dir("rt-1"))
    port = {"own-choice": 0, "given": port_for_a_child, "taken": http_server.port}[asked]
    process = await launcher.launch(script, "rt-1", debug_port=port)
    try:
        await client.accept_connection(timeout=WAIT)
        named = client.peer_devtools_port
        if asked == "taken":
            assert named is None
            return
        assert named == (port or named) and named > 0
        health = await verify_cdp_health(named, timeout=WAIT, kernel_pid=process.pid)
        assert health.healthy and f":{named}/devtools/browser/" in health.websocket_url
    finally:
        await client.close()


def _gateway_payload_text(web_port: int, upstream_port: int) -> str:
    upstream = GatewayProxyInfo(proxy_type="socks5", address="127.0.0.1", port=upstream_port)
    return encode_opaque(gateway_payload(web_port, [upstream]).model_dump(mode="json"))


@pytest.mark.parametrize(
    "mode, payload, exit_code",
    [("exit", "valid", 3), ("exit:0", "valid", 0), ("ok", "garbage", 5)],
    ids=["exits", "exits-cleanly", "unreadable-payload"],
)
async def test_stand_in_gateway_exits_when_told_or_given_a_bad_payload(
    tmp_path, port_for_a_child, mode, payload, exit_code
):
    script = archives.write_binary(tmp_path / "gw", "gateway", "4.2.0", mode)
    text = _gateway_payload_text(port_for_a_child, 1) if payload == "valid" else "garbage"
    process = await GatewayLauncher().launch(script, text, log_dir=tmp_path, log_name="b1")
    assert await asyncio.wait_for(process.wait(), WAIT) == exit_code


async def test_stand_in_gateway_stays_up_and_takes_the_line_order(tmp_path, port_for_a_child):
    script = archives.write_binary(tmp_path / "gw", "gateway", "4.2.0")
    with socket.socket() as upstream:
        upstream.bind(("127.0.0.1", 0))
        upstream.listen()
        payload_text = _gateway_payload_text(port_for_a_child, upstream.getsockname()[1])
        process = await GatewayLauncher().launch(
            script, payload_text, log_dir=tmp_path / "logs", log_name="b1"
        )
        log = tmp_path / "logs" / "gateway-b1.log"
        await eventually(lambda: log.exists() and ": up" in log.read_text())

        selection = await select_gateway_lines_after_start(decode_opaque(payload_text))
    assert selection.applied and selection.order == ["0"]
    await eventually(lambda: "line order ['0']" in log.read_text())
    assert process.returncode is None


async def test_process_guard_kills_what_a_test_left_running(process_guard, tmp_path):
    script = archives.write_binary(tmp_path / "gw", "gateway")
    process = await GatewayLauncher().launch(
        script, encode_opaque({}), log_dir=tmp_path, log_name="g"
    )
    assert process_guard.processes == [process]
    assert await process_guard.kill_all() == [process]
    assert process.returncode == -signal.SIGKILL


# -- the host components of a start, end to end -------------------------------------------------


async def test_host_components_start_a_stand_in_browser_end_to_end(
    standin_server, runtime_paths, ipc_endpoints, port_for_a_child
):
    standin_server.versions["relay_client"] = "2.0.1"
    nonce = secrets.token_hex(8)
    listener = ipc_endpoints.create_start_config_listener_name("rt-1", nonce)
    offer = gateway_payload(web_port=port_for_a_child)
    offer.named_pipe_address = ipc_endpoints.create_gateway_endpoint_name("b1", nonce)
    request = _request(
        listener=listener,
        proxy_type=DYNAMIC,
        offer=offer,
        machine_code=await MachineCodeService(runtime_paths).get_or_create(),
        os_type=detect_os(),
        os_arch=detect_arch(),
        os_version=current_os_version(),
        user_data_path=str(runtime_paths.browser_profile_dir("rt-1")),
    )
    api = standin_server.kernel_api()
    response = await api.start_config(request)
    assert response.success and response.encrypted_gateway_payload

    resolver = BinaryResolver(runtime_paths)
    assert resolver.resolve_kernel(response.kernel_version) is None
    tasks = [
        (response.kernel_download_url, "kernel", response.kernel_version),
        (response.gateway_download_url, "gateway", response.gateway_version),
        (response.relay_download_url, "relay_client", response.relay_version),
    ]
    tracker = ProgressTracker([binary_type for _, binary_type, _ in tasks])
    service = InstallBinaryService(runtime_paths)
    results = await asyncio.gather(
        *(
            service.execute(url, kind, version=version, tracker=tracker)
            for url, kind, version in tasks
        )
    )
    tracker.finish()
    assert [r.success for r in results] == [True, True, True]
    kernel_path = resolver.resolve_kernel(response.kernel_version)
    gateway_path = resolver.resolve_gateway(response.gateway_version)
    assert kernel_path.exists() and gateway_path.exists()
    assert resolver.resolve_relay(response.relay_version).name == "tide-loom-relay"
    assert verify_kernel_integrity(runtime_paths.kernel_dir(response.kernel_version)) == (True, [])

    gateway = await GatewayLauncher().launch(
        gateway_path,
        response.encrypted_gateway_payload,
        log_dir=runtime_paths.root / "logs",
        log_name="b1",
    )

    DirManager(runtime_paths).ensure_browser_dirs("rt-1")
    store_dir = runtime_paths.browser_profile_dir("rt-1")
    launcher = KernelLauncher(runtime_paths)
    launcher.write_initjson("rt-1", response.encrypted_initjson, target_dir=store_dir)
    client = BrowserIpcClient(endpoint=ipc_endpoints.resolve_listener_endpoint(listener))
    await client.start_server()
    kernel = await launcher.launch(
        kernel_path,
        "rt-1",
        encrypted_store_path=response.encrypted_user_data_path,
        debug_port=0,  # its own choice, named in its hello
        extra_args=["--disable-sync", "--headless=new", "--no-sandbox"],
    )
    await client.accept_connection(timeout=30.0)
    assert client.peer_pid == kernel.pid
    assert (await verify_cdp_health(client.peer_devtools_port, timeout=30.0)).healthy

    pool = IpcConnectionPool()
    pool.register("rt-1", "browser", client)
    lost = asyncio.Event()
    await client.start_monitoring(lambda _client: lost.set())
    assert gateway.returncode is None and kernel.returncode is None

    # The browser dies: the monitored connection reports it.
    kernel.kill()
    await asyncio.wait_for(kernel.wait(), WAIT)
    await asyncio.wait_for(lost.wait(), WAIT)
    pool.remove_all("rt-1")
    await pool.close_all()
    await api.close_proxy_session(response.session_id)
    assert standin_server.sessions_closed == [response.session_id]
    # The gateway is still running: the process guard ends it.
