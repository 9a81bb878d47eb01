"""HTTP against a local server: the kernel API client, the CDP check and the line selector."""

from __future__ import annotations

import asyncio
import contextlib
import gzip
import json
import logging
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import tracemalloc
import zlib
from collections.abc import Iterator

import pytest
from pydantic import ValidationError
from support.builders import gateway_payload
from tide_loom_cli.command_daemon.downloads import ensure_download_task_installed
from tide_loom_cli.tide_loom_cli_service import CliServiceClient, CliServiceError
from tide_loom_kernel.application.install_binary import InstallBinaryService
from tide_loom_kernel.config import KernelSettings
from tide_loom_kernel.domain.models import (
    GatewayProxyInfo,
    StartConfigRequest,
    StartConfigResponse,
)
from tide_loom_kernel.infrastructure.api.http_client import (
    MAX_ANSWER_BYTES,
    ApiAnswerTooLargeError,
    ApiConfigurationError,
    ApiError,
    ApiHTTPError,
    ApiTransportError,
    url_for_log,
)
from tide_loom_kernel.infrastructure.api.kernel_api import (
    CLOSE_PROXY_SESSION_PATH,
    GATEWAY_CONFIG_PATH,
    START_CONFIG_PATH,
    KernelApiClient,
)
from tide_loom_kernel.infrastructure.browser.cdp_healthcheck import verify_cdp_health
from tide_loom_kernel.infrastructure.browser.devtools import DevToolsConnection, DevToolsError
from tide_loom_kernel.infrastructure.browser.launcher import KernelLauncher
from tide_loom_kernel.infrastructure.gateway.line_selector import (
    SELECT_PATH,
    select_gateway_lines_after_start,
)
from tide_loom_kernel.infrastructure.runtime.port_owner import (
    PortOwnership,
    loopback_port_ownership,
)
from tide_loom_kernel.standin.inflating import gzip_padded
from tide_loom_kernel.standin.server import Answer, StandInServer

pytestmark = pytest.mark.usefixtures("no_env_settings")

API_KEY = "tl-secret-key-123"


def _client(server) -> KernelApiClient:
    return KernelApiClient({"server_url": server.base_url + "/", "api_key": API_KEY})


async def test_kernel_api_operations_reach_the_server(http_server):
    http_server.route(
        "POST",
        START_CONFIG_PATH,
        body={"success": True, "session_id": 77, "kernel_version": "1.2.3", "unknown": 1},
    )
    http_server.route("POST", GATEWAY_CONFIG_PATH, body={"gatewayVersion": "2.0"})
    http_server.route("POST", CLOSE_PROXY_SESSION_PATH, body=b"")
    client = _client(http_server)

    request = StartConfigRequest(
        browser_id="b1", machine_code="mc", gateway_runtime_offer=gateway_payload()
    )
    response = await client.start_config(request)
    assert isinstance(response, StartConfigResponse)
    assert (response.success, response.session_id, response.kernel_version) == (True, 77, "1.2.3")

    gateway = await client.fetch_gateway_config(gateway_payload())
    assert gateway.get("gatewayVersion") == "2.0" and gateway.get("gateway_version") is None
    assert await client.close_proxy_session(0) == {}

    start, fetch, close = http_server.requests
    assert start.json() == request.model_dump(mode="json", exclude_none=True)
    assert fetch.json()["inbound_info"]["port"] == 4100
    assert close.json() == {"session_id": 0}
    for recorded in (start, fetch, close):
        assert recorded.headers["authorization"] == f"Bearer {API_KEY}"
        assert recorded.headers["content-type"] == "application/json"


async def test_refused_start_configuration_is_a_response_not_an_error(http_server):
    http_server.route("POST", START_CONFIG_PATH, body={"success": False, "error_message": "nope"})
    response = await _client(http_server).start_config(StartConfigRequest(browser_id="b1"))
    assert (response.success, response.error_message) == (False, "nope")


@pytest.mark.parametrize(
    "status, body, expected",
    [
        (404, {"success": False, "error_message": "Browser not found"}, "Browser not found"),
        (401, {"error": {"message": "bad key"}}, "bad key"),
        (500, "upstream exploded", "upstream exploded"),
        (503, b"", "Service Unavailable"),
    ],
)
async def test_kernel_api_http_errors_raise_with_the_server_message(
    http_server, status, body, expected
):
    http_server.route("POST", START_CONFIG_PATH, status=status, body=body)
    with pytest.raises(ApiHTTPError) as caught:
        await _client(http_server).start_config(StartConfigRequest(browser_id="b1"))
    assert caught.value.status_code == status
    assert expected in str(caught.value) and str(status) in str(caught.value)


@pytest.mark.parametrize(
    "body",
    [{"error_message": "y" * 50_000}, {"error": {"message": "y" * 50_000}}, "y" * 50_000],
    ids=["json", "json-nested", "text"],
)
async def test_a_long_server_message_is_cut(http_server, body):
    """Whatever its form, it reaches results, exceptions and log records: its first 200
    characters only."""
    http_server.route("POST", START_CONFIG_PATH, status=500, body=body)
    with pytest.raises(ApiHTTPError) as caught:
        await _client(http_server).start_config(StartConfigRequest(browser_id="b1"))
    assert caught.value.message == "y" * 200


@pytest.mark.parametrize(
    "body, error, match",
    [
        ("not json", ApiError, f"^POST {START_CONFIG_PATH}: the answer is not JSON$"),
        ([1, 2], ApiError, f"^POST {START_CONFIG_PATH}: the answer is not a JSON object$"),
        ({"success": "maybe"}, ValidationError, "success"),
    ],
)
async def test_kernel_api_rejects_answers_that_are_not_start_configurations(
    http_server, body, error, match
):
    http_server.route("POST", START_CONFIG_PATH, body=body)
    with pytest.raises(error, match=match):
        await _client(http_server).start_config(StartConfigRequest(browser_id="b1"))


OVERSIZED_JSON = b'{"success": true, "pad": "' + b"x" * MAX_ANSWER_BYTES + b'"}'


@pytest.mark.parametrize(
    "status, body, headers",
    [
        (200, OVERSIZED_JSON, {}),
        (500, OVERSIZED_JSON, {}),
        # Small on the wire, past the bound once decoded: only counting the bytes tells.
        (200, gzip.compress(OVERSIZED_JSON), {"Content-Encoding": "gzip"}),
    ],
    ids=["announced", "error-status", "compressed"],
)
async def test_kernel_api_refuses_oversized_answers(http_server, status, body, headers):
    http_server.route("POST", START_CONFIG_PATH, status=status, body=body, headers=headers)
    with pytest.raises(ApiAnswerTooLargeError) as caught:
        await _client(http_server).start_config(StartConfigRequest(browser_id="b1"))
    assert str(caught.value) == (
        f"POST {START_CONFIG_PATH}: the server's answer is over {MAX_ANSWER_BYTES} bytes; refused"
    )


# A gigabyte of blanks after the answer, a megabyte on the wire; a download of an eighth of it.
INFLATED_ANSWER = 1 << 30
INFLATED_DOWNLOAD = 128 << 20
_SERVER_LINE = f"the server's answer is over {MAX_ANSWER_BYTES} bytes; refused"


def _kernel_client(server, downloads, runtime_paths) -> str:
    with pytest.raises(ApiAnswerTooLargeError) as caught:
        asyncio.run(KernelApiClient(server.kernel_api_config(), environ={})._get("/v2/browser"))
    return str(caught.value)


def _cli_client(server, downloads, runtime_paths) -> str:
    settings = KernelSettings(server_url=server.base_url, api_key=API_KEY, trust_env=False)
    with pytest.raises(CliServiceError) as caught:
        CliServiceClient(settings).get("/v2/browser")
    return str(caught.value)


def _install_service(server, downloads, runtime_paths) -> str:
    service = InstallBinaryService(runtime_paths)
    result = asyncio.run(service.execute(downloads.url("/k.bin"), "kernel", version="1.0"))
    return result.error.message


def _download_cache(server, downloads, runtime_paths) -> str:
    record = ensure_download_task_installed(
        resource_id="kernel:1.0", url=downloads.url("/k.bin"), binary_type="kernel",
        version="1.0", root_dir=str(runtime_paths.root), timeout_seconds=60.0,
    )  # fmt: skip
    assert (record.status, record.bytes_downloaded) == ("success", INFLATED_DOWNLOAD)
    return record.install_error


@pytest.mark.parametrize(
    "call, outcome, peak_bound",
    [
        (_kernel_client, f"GET /v2/browser: {_SERVER_LINE}", 2 * MAX_ANSWER_BYTES),
        (_cli_client, f"GET /v2/browser: {_SERVER_LINE}", 2 * MAX_ANSWER_BYTES),
        (_install_service, "neither a zip or tar archive", 8 << 20),
        (_download_cache, "neither a zip or tar archive", 8 << 20),
    ],
    ids=["kernel-client", "cli-client", "install-service", "download-cache"],
)  # fmt: skip
def test_an_inflating_answer_is_decoded_a_bounded_step_at_a_time(
    http_server, runtime_paths, tmp_path, monkeypatch, call, outcome, peak_bound
):
    """Refused at its bound, or written out whole, without ever holding a large part of it:
    one 64 KiB read of it inflates to 64 MiB."""
    monkeypatch.setenv("TIDE_LOOM_DOWNLOAD_CACHE_DIR", str(tmp_path / "cache"))
    with StandInServer(api_key=API_KEY) as server:
        server.set_answer("browser_list", Answer.inflating(INFLATED_ANSWER))
        download = gzip_padded(b"", INFLATED_DOWNLOAD)
        http_server.route("GET", "/k.bin", body=download, headers={"Content-Encoding": "gzip"})
        tracemalloc.start()
        try:
            told = call(server, http_server, runtime_paths)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert outcome in told
    assert peak < peak_bound, f"a peak of {peak >> 20} MiB"


# Several decoding steps long once decoded.
ENCODED_ANSWER = json.dumps({"success": True, "session_id": 5, "pad": "x" * 300_000}).encode()


def _raw_deflate(data: bytes) -> bytes:
    compressor = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


@pytest.mark.parametrize(
    "encoding, body",
    [
        ("gzip", gzip.compress(ENCODED_ANSWER)),
        ("deflate", zlib.compress(ENCODED_ANSWER)),
        ("deflate", _raw_deflate(ENCODED_ANSWER)),
        ("gzip, deflate", zlib.compress(gzip.compress(ENCODED_ANSWER))),
        ("identity", ENCODED_ANSWER),
        ("x-unknown", ENCODED_ANSWER),
    ],
    ids=["gzip", "deflate", "raw-deflate", "gzip-then-deflate", "identity", "unknown"],
)
async def test_encoded_answers_decode_as_the_library_decodes_them(http_server, encoding, body):
    """Decoded a step at a time here, they read as the library would have read them: a coding
    it does not know passes as it came."""
    http_server.route("POST", START_CONFIG_PATH, body=body, headers={"Content-Encoding": encoding})
    response = await _client(http_server).start_config(StartConfigRequest(browser_id="b1"))
    assert (response.success, response.session_id) == (True, 5)


async def test_a_damaged_encoded_answer_is_a_broken_off_exchange(http_server):
    http_server.route(
        "POST", START_CONFIG_PATH, body=b"\x1f\x8b" + bytes(40),
        headers={"Content-Encoding": "gzip"},
    )  # fmt: skip
    with pytest.raises(ApiTransportError) as caught:
        await _client(http_server).start_config(StartConfigRequest(browser_id="b1"))
    assert str(caught.value).startswith(f"POST {START_CONFIG_PATH} failed: ")


async def test_a_reset_connection_is_said_in_words_not_the_librarys_class_name(standin_server):
    standin_server.set_answer("start_config", Answer.reset(), times=1)
    with pytest.raises(ApiTransportError) as caught:
        await standin_server.kernel_api().start_config(StartConfigRequest(browser_id="b1"))
    assert str(caught.value) == (
        f"POST {START_CONFIG_PATH} failed: the connection was reset before the answer came"
    )


@pytest.fixture
def untrusted_https_server(tmp_path) -> Iterator[str]:
    """The URL of a server whose certificate is its own (self-signed): trusted by no one."""
    key, certificate = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(certificate)],
        check=True, capture_output=True, timeout=60,
    )  # fmt: skip
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    listener = socket.create_server(("127.0.0.1", 0))
    stopping = threading.Event()

    def serve() -> None:
        while not stopping.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection, contextlib.suppress(OSError):
                context.wrap_socket(connection, server_side=True).close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    address = listener.getsockname()
    try:
        yield f"https://127.0.0.1:{address[1]}"
    finally:
        stopping.set()
        with contextlib.suppress(OSError):  # the connection that wakes the waiting accept
            socket.create_connection(address, timeout=30).close()
        thread.join(timeout=60)
        listener.close()


async def test_an_untrusted_certificate_names_the_settings_of_trust(untrusted_https_server):
    client = KernelApiClient({"server_url": untrusted_https_server}, environ={})
    with pytest.raises(ApiTransportError) as caught:
        await client.start_config(StartConfigRequest(browser_id="b1"))
    message = str(caught.value)
    assert "shows a certificate that is not trusted here" in message
    for setting in ("TIDE_LOOM_SERVER_URL", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        assert setting in message


async def test_kernel_api_refused_connection_and_missing_url(refused_port):
    refused = KernelApiClient({"server_url": f"http://127.0.0.1:{refused_port}"})
    with pytest.raises(ApiTransportError, match=START_CONFIG_PATH):
        await refused.start_config(StartConfigRequest(browser_id="b1"))
    with pytest.raises(ApiConfigurationError):
        await KernelApiClient({}).close_proxy_session(1)


async def test_api_key_never_reaches_logs_or_reprs(http_server, caplog):
    http_server.route("POST", START_CONFIG_PATH, body={"success": True})
    http_server.route("POST", CLOSE_PROXY_SESSION_PATH, status=500, body="err")
    client = _client(http_server)
    with caplog.at_level(logging.DEBUG):
        await client.start_config(StartConfigRequest(browser_id="b1"))
        with pytest.raises(ApiHTTPError) as caught:
            await client.close_proxy_session(1)
    texts = [r.getMessage() for r in caplog.records] + [
        repr(client),
        repr(client.settings),
        str(caught.value),
    ]
    assert caplog.records  # requests are logged ...
    assert not [t for t in texts if API_KEY in t]  # ... without the key


@pytest.mark.parametrize(
    "config, environ, expected",
    [
        ({"server_url": "https://a.example/"}, {}, ("https://a.example", None)),
        (
            {"server_url": "https://a.example", "api_key": "cfg"},
            {"TIDE_LOOM_SERVER_URL": "http://b.example", "TIDE_LOOM_API_KEY": "env"},
            ("http://b.example", "cfg"),
        ),
        ({}, {"TIDE_LOOM_API_KEY": "env"}, (None, "env")),
        ({"server_url": "  "}, {}, (None, None)),
    ],
)
def test_settings_resolution(config, environ, expected):
    settings = KernelSettings.from_config(config, environ=environ)
    assert (settings.server_url, settings.api_key_value()) == expected


@pytest.mark.parametrize(
    "config", [{"server_url": "ftp://x"}, {"server_url": "http://"}, {"http_timeout": 0}]
)
def test_settings_reject_bad_values(config):
    with pytest.raises(ValueError):
        KernelSettings.from_config(config, environ={})


# /json/version answers as the health check and a DevTools connection, which read it alike, judge
# them.
JSON_VERSION_ANSWERS = [
    (200, {"Browser": "Kernel/1.0", "webSocketDebuggerUrl": "ws://127.0.0.1/x"}, True, None),
    (200, {"Browser": "Kernel/1.0"}, False, "no webSocketDebuggerUrl"),
    (200, "<html>", False, "GET /json/version: the answer is not JSON"),
    (500, {}, False, "HTTP 500"),
]


@pytest.mark.parametrize("status, body, healthy, error", JSON_VERSION_ANSWERS)
async def test_cdp_health_reads_json_version(http_server, status, body, healthy, error):
    http_server.route("GET", "/json/version", status=status, body=body)
    result = await verify_cdp_health(http_server.port, timeout=5.0)
    assert result.healthy is healthy
    assert result.error == error if error is None else error in result.error
    if healthy:
        assert result.browser == "Kernel/1.0"
    assert len(http_server.requests) == 1


@pytest.mark.parametrize("status, body, healthy, error", JSON_VERSION_ANSWERS)
async def test_a_devtools_connection_reads_json_version_as_the_health_check(
    http_server, status, body, healthy, error
):
    http_server.route("GET", "/json/version", status=status, body=body)
    with pytest.raises(DevToolsError) as raised:
        await DevToolsConnection.open(http_server.port)
    if healthy:  # on to the WebSocket the answer names, which this server does not serve
        assert str(raised.value).startswith(f"DevTools on port {http_server.port} refused")
        assert [r.path for r in http_server.requests] == ["/json/version", "/x"]
    else:
        assert f"DevTools on port {http_server.port} names no browser: " in str(raised.value)
        assert error in str(raised.value) and len(http_server.requests) == 1


async def test_cdp_health_gives_up_on_a_refused_port(refused_port):
    result = await verify_cdp_health(refused_port, timeout=0.3)
    assert result.healthy is False
    assert "ConnectError" in result.error and "gave up after 0.3s" in result.error


VERSION_ANSWER = {"Browser": "Kernel/1.0", "webSocketDebuggerUrl": "ws://127.0.0.1/x"}


@pytest.fixture
async def idle_kernel(runtime_paths, make_script, http_server):
    """Launches a kernel that opens no port; ``http_server`` plays another browser on its port."""
    http_server.route("GET", "/json/version", body=VERSION_ANSWER)
    script = make_script("chrome", "exec sleep 30")

    async def launch():
        return await KernelLauncher(runtime_paths).launch(
            script, "rt-1", debug_port=http_server.port
        )

    return launch


async def test_cdp_health_refuses_another_process_answering_on_the_kernel_port(
    idle_kernel, http_server
):
    kernel = await idle_kernel()  # the start's own task: the check knows which kernel it is
    result = await verify_cdp_health(http_server.port, timeout=5.0)
    assert result.healthy is False
    assert f"DevTools port {http_server.port} belongs to another process" in result.error
    assert f"pid {kernel.pid}" in result.error
    assert http_server.requests == []  # decided without trusting that answer


async def test_cdp_health_accepts_the_kernel_own_port(http_server):
    http_server.route("GET", "/json/version", body=VERSION_ANSWER)
    # The server's threads run in this process: here this process is the kernel.
    result = await verify_cdp_health(http_server.port, timeout=5.0, kernel_pid=os.getpid())
    assert result.healthy is True and result.error is None


async def test_cdp_health_waits_for_the_kernel_to_listen(idle_kernel, refused_port):
    kernel = await idle_kernel()
    result = await verify_cdp_health(refused_port, timeout=0.3, kernel_pid=kernel.pid)
    assert result.healthy is False
    assert result.error == f"nothing listens on 127.0.0.1:{refused_port} (gave up after 0.3s)"


async def test_port_served_by_a_child_of_the_kernel_is_the_kernel_own(make_script):
    serve = (
        "import socket, time; s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); "
        "print(s.getsockname()[1], flush=True); time.sleep(30)"
    )
    # No exec: the shell stays the parent of the process that listens.
    wrapper = make_script("wrapper", f'"{sys.executable}" -c "{serve}"; true')
    process = await asyncio.create_subprocess_exec(
        wrapper, stdout=asyncio.subprocess.PIPE, start_new_session=True
    )
    try:
        async with asyncio.timeout(60):
            port = int(await process.stdout.readline())  # said once it listens
        assert loopback_port_ownership(port, process.pid) is PortOwnership.OWNED
        stranger = await asyncio.create_subprocess_exec("sleep", "30")
        try:
            ownership = loopback_port_ownership(port, stranger.pid)
        finally:
            stranger.kill()
            await stranger.wait()
        assert ownership is PortOwnership.FOREIGN
    finally:
        os.killpg(process.pid, signal.SIGKILL)  # the shell and the listener
        await process.wait()


@pytest.fixture
def listening_port():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield listener.getsockname()[1]


async def test_line_selection_orders_reachable_lines_and_tells_the_gateway(
    http_server, listening_port, refused_port
):
    received = []

    def select(request):
        received.append(request)
        return 204, b""

    http_server.handler("POST", SELECT_PATH, select)
    payload = gateway_payload(
        web_port=http_server.port,
        proxy_infos=[
            GatewayProxyInfo(proxy_type="socks5", idx="0", address="127.0.0.1", port=refused_port),
            GatewayProxyInfo(proxy_type="http", idx="1", address="127.0.0.1", port=listening_port),
            GatewayProxyInfo(proxy_type="direct", idx="2"),
        ],
    )
    selection = await select_gateway_lines_after_start(
        payload.model_dump(), check_line_url="https://check.example", is_home_page=True
    )
    assert selection.applied and selection.order == ["1", "0"]
    assert [p.reachable for p in selection.probes] == [False, True]
    [request] = received
    assert request.headers["authorization"] == "Bearer tok"
    assert request.json() == {
        "order": ["1", "0"],
        "check_line_url": "https://check.example",
        "is_home_page": True,
    }


async def test_loopback_checks_of_starts_share_the_process_tls_context(
    http_server, listening_port, tls_contexts_made
):
    """Each start checks the browser's debugging port and tells the gateway its lines; loading
    the certificates for each of those plain-HTTP requests cost every start tens of ms."""
    http_server.route("GET", "/json/version", body=VERSION_ANSWER)
    http_server.handler("POST", SELECT_PATH, lambda request: (204, b""))
    upstream = GatewayProxyInfo(
        proxy_type="http", idx="1", address="127.0.0.1", port=listening_port
    )
    payload = gateway_payload(web_port=http_server.port, proxy_infos=[upstream]).model_dump()
    for _ in range(3):
        health = await verify_cdp_health(http_server.port, timeout=5.0, kernel_pid=os.getpid())
        selection = await select_gateway_lines_after_start(payload)
        assert health.healthy and selection.applied
    assert len(tls_contexts_made) == 1


async def test_line_selection_without_upstreams_or_reachable_lines(http_server, refused_port):
    direct_only = await select_gateway_lines_after_start(gateway_payload(web_port=http_server.port))
    assert not direct_only.applied and direct_only.order == []

    unreachable = gateway_payload(
        web_port=http_server.port,
        proxy_infos=[GatewayProxyInfo(proxy_type="socks5", address="127.0.0.1", port=refused_port)],
    )
    with pytest.raises(ConnectionError, match="no upstream line reachable"):
        await select_gateway_lines_after_start(unreachable, probe_timeout=1.0)
    assert http_server.requests == []


async def test_line_selection_surfaces_a_refusing_gateway(http_server, listening_port):
    http_server.route("POST", SELECT_PATH, status=401, body={"message": "bad token"})
    payload = gateway_payload(
        web_port=http_server.port,
        proxy_infos=[GatewayProxyInfo(proxy_type="http", address="127.0.0.1", port=listening_port)],
    )
    with pytest.raises(Exception, match="401"):
        await select_gateway_lines_after_start(payload)


@pytest.mark.parametrize(
    "url, logged",
    [
        ("https://user:pw@host.example:8443/k.zip?sig=abc#frag", "https://host.example:8443/k.zip"),
        ("http://[::1]:8080/a", "http://[::1]:8080/a"),
        ("http://127.0.0.1:99999/x.tar.gz?sig=abc", "http://127.0.0.1:<invalid port>/x.tar.gz"),
        ("http://user:hunter2@host:hunter2/p", "http://host:<invalid port>/p"),
        ("http://[::1/x?sig=abc", "<invalid url>"),
        (None, "<invalid url>"),
    ],
    ids=["credentials-and-query", "ipv6", "port-out-of-range", "port-text", "bad-ipv6", "none"],
)
def test_url_for_log_redacts_and_never_raises(url, logged):
    assert url_for_log(url) == logged
