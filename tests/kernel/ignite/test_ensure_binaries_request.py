"""The binary prefetch up to its start-configuration request, as the stand-in server receives it:
the method itself, refused ids, the machine code, IPC names, the proxy plans and the options
the request carries. The server names no binaries here, so nothing is downloaded."""

import inspect

import pytest
from tide_loom_kernel.domain.enums import ProxyType
from tide_loom_kernel.infrastructure.runtime import platform_env

REMOTE = "b-remote"
MACHINE_CODE = "m" * 64
DYNAMIC, CUSTOM, NONE, STATIC = (
    int(t) for t in (ProxyType.DYNAMIC, ProxyType.CUSTOM, ProxyType.NONE, ProxyType.STATIC)
)


@pytest.fixture
def service(start_service, standin_server):
    standin_server.versions.update(kernel=None, gateway=None, relay_client=None)
    start_service._config["machine_code"] = MACHINE_CODE
    return start_service


def sent(standin_server):
    [request] = standin_server.start_config_requests()
    return request


async def test_the_method_as_the_host_sees_it(ignite, service, standin_server):
    method = ignite.IgniteService.ensure_binaries
    assert (method.__name__, method.__qualname__, method.__module__) == (
        "ensure_binaries",
        "IgniteService.ensure_binaries",
        ignite.__name__,
    )
    assert inspect.iscoroutinefunction(service.ensure_binaries)
    first, second = method.__doc__.split("\n\n")[:2]
    assert first == "Pre-download kernel/gateway/relay binaries without starting the browser."
    assert "start_config" in second and "missing" in second
    assert str(inspect.signature(method)) == (
        "(self, browser_id: 'str', **kwargs: 'Any') -> 'OperationResult[None]'"
    )

    pending = service.ensure_binaries(browser_id=REMOTE, anything="ignored")
    assert (pending.__name__, pending.__qualname__) == (
        "ensure_binaries",
        "IgniteService.ensure_binaries",
    )
    assert standin_server.start_config_requests() == []  # nothing runs before the await
    result = await pending
    assert result == ignite.OperationResult(success=True)
    with pytest.raises(TypeError):
        service.ensure_binaries(REMOTE, "second")


@pytest.mark.parametrize("browser_id", ["", ".", "..", "a/b", "../b", "a\x00b"])
async def test_ids_that_cannot_name_a_directory_are_refused(
    service, standin_server, runtime_paths, browser_id
):
    result = await service.ensure_binaries(browser_id)

    assert result.success is False and result.meta is None and result.data is None
    error = result.error
    assert (error.name, error.phase, error.message) == (
        "BROWSER_LAUNCH_FAILED",
        "validate_input",
        f"Invalid browser id: {browser_id!r}",
    )
    assert (error.retryable, error.next_action, error.details) == (False, None, None)
    assert standin_server.requests == []
    assert list(runtime_paths.browsers_dir.iterdir()) == []


async def test_a_request_without_options(ignite, service, standin_server, runtime_paths):
    result = await service.ensure_binaries(REMOTE)

    assert result.success is True
    request = sent(standin_server)
    ipc = request.pop("ipc")
    assert request == {
        "browser_id": REMOTE,
        "machine_code": MACHINE_CODE,
        "os_type": platform_env.detect_os(),
        "os_arch": platform_env.detect_arch(),
        "os_version": platform_env.current_os_version(),
        "client_runtime_version": ignite._client_runtime_version(),
        "user_data_path": str(runtime_paths.browser_profile_dir(REMOTE)),
        "advanced": {
            "custom": {"resolution": {"switcher": 1}},
            "os": ignite._OS_CODE_MAP[platform_env.detect_os()],
        },
        "raw": {"run_type": 2},
    }
    assert ipc["browser_window_name"] == REMOTE
    assert ipc["rnclient_window_name"] == ipc["to_client_pipe"] != ipc["from_client_pipe"]
    assert ipc["is_pipe"] is False


def plan_of(request):
    """What a request says of the proxy: the type sent, the inbound scheme of the proxy block,
    the offered payload's inbound type and upstreams, and the custom proxy."""
    proxy, offer = request.get("proxy"), request.get("gateway_runtime_offer")
    if proxy is not None and offer is not None:
        inbound = offer["inbound_info"]
        assert proxy == {
            "scheme": inbound["proxy_type"],
            "host": inbound["address"],
            "port": inbound["port"],
            "password": inbound["password"],
            "user_name": inbound["username"],
        }
    return (
        request.get("proxy_type"),
        proxy and proxy["scheme"],
        offer
        and (offer["inbound_info"]["proxy_type"], [p["proxy_type"] for p in offer["proxy_infos"]]),
        request.get("custom_proxy"),
    )


PARSED_CUSTOM = {
    "proxy_protocol": "http",
    "proxy_host": "proxy.example",
    "proxy_port": 8080,
    "proxy_username": "u",
    "proxy_password": "p",
}


@pytest.mark.parametrize(
    ("options", "plan", "extra"),
    [
        ({}, (None, None, None, None), {}),
        (
            {"proxy_region": "eu"},
            (DYNAMIC, "socks5", ("socks5", ["direct"]), None),
            {"proxy_region": "eu"},
        ),
        ({"proxy_type": str(DYNAMIC)}, (DYNAMIC, "socks5", ("socks5", ["direct"]), None), {}),
        (
            {"proxy_url": "http://u:p@proxy.example:8080"},
            (CUSTOM, "http", None, PARSED_CUSTOM),
            {},
        ),
        (
            {"static_proxy_id": 7},
            (STATIC, "socks5", ("socks5", ["direct"]), None),
            {"static_proxy_id": 7},
        ),
        ({"proxy_type": NONE, "proxy_region": "eu"}, (NONE, None, None, None), {}),
        ({"proxy_type": CUSTOM}, (None, None, None, None), {}),
        ({"proxy_type": 9, "proxy_region": "eu"}, (None, None, None, None), {}),
        ({"proxy_region": "  ", "proxy_url": ""}, (None, None, None, None), {}),
    ],
    ids=[
        "none",
        "region",
        "type_as_text",
        "custom",
        "static",
        "type_none_decides",
        "custom_without_url",
        "unknown_type",
        "blank_values",
    ],
)
async def test_proxy_plans(service, standin_server, options, plan, extra):
    result = await service.ensure_binaries(REMOTE, **options)

    assert result.success is True
    request = sent(standin_server)
    assert plan_of(request) == plan
    for field in ("proxy_region", "static_proxy_id"):
        assert request.get(field) == extra.get(field)
    # Only a custom proxy's gateway configuration is fetched apart, with the payload itself.
    fetched = standin_server.gateway_config_requests()
    if plan[0] == CUSTOM:
        [payload] = fetched
        assert payload["inbound_info"]["proxy_type"] == "http"
        assert request["proxy"]["port"] == payload["inbound_info"]["port"]
        [upstream] = payload["proxy_infos"]
        assert (upstream["proxy_type"], upstream["address"], upstream["port"]) == (
            "http",
            "proxy.example",
            8080,
        )
    else:
        assert fetched == []


@pytest.mark.parametrize(
    ("run_type", "expected"),
    [("3", 3), (5, 5), ("x", ValueError), (None, TypeError)],
)
async def test_run_type(service, standin_server, run_type, expected):
    if isinstance(expected, int):
        await service.ensure_binaries(REMOTE, run_type=run_type)
        assert sent(standin_server)["raw"] == {"run_type": expected}
    else:
        with pytest.raises(expected):
            await service.ensure_binaries(REMOTE, run_type=run_type)
        assert standin_server.requests == []


@pytest.mark.parametrize(
    ("options", "headless"),
    [
        ({"headless": True}, True),
        ({"extra_browser_args": ["--mute-audio", "--headless=new"]}, True),
        ({"extra_browser_args": ("--headless",)}, True),
        ({"extra_browser_args": ["--headlessly"], "headless": 0}, False),
    ],
)
async def test_headless_resolution(service, standin_server, options, headless):
    await service.ensure_binaries(REMOTE, **options)

    advanced = sent(standin_server)["advanced"]
    if headless:
        resolution = {"switcher": 2, "name": "1920*1080"}
        assert advanced["custom"] == {"resolution": resolution}
        assert advanced["resolution"] == resolution
    else:
        assert advanced["custom"] == {"resolution": {"switcher": 1}}
        assert "resolution" not in advanced


@pytest.mark.parametrize(
    ("ipc_type", "is_pipe"),
    [("named_pipe", True), ("named_pipes", False), ("NAMED_PIPE", False), ("unix_socket", False)],
)
async def test_is_pipe_only_for_named_pipes(
    service, standin_server, ipc_endpoints, monkeypatch, ipc_type, is_pipe
):
    monkeypatch.setattr(ipc_endpoints, "get_ipc_type", staticmethod(lambda: ipc_type))

    await service.ensure_binaries(REMOTE)

    assert sent(standin_server)["ipc"]["is_pipe"] is is_pipe


async def test_each_call_has_its_own_nonce_ports_and_credentials(service, standin_server):
    await service.ensure_binaries(REMOTE, proxy_region="eu")
    await service.ensure_binaries(REMOTE, proxy_region="eu")

    first, second = standin_server.start_config_requests()
    assert first["ipc"]["from_client_pipe"] == second["ipc"]["from_client_pipe"]
    assert first["ipc"]["to_client_pipe"] != second["ipc"]["to_client_pipe"]
    offers = [r["gateway_runtime_offer"] for r in (first, second)]
    assert offers[0]["named_pipe_address"] != offers[1]["named_pipe_address"]
    assert offers[0]["inbound_info"] != offers[1]["inbound_info"]
    assert offers[0]["web_server_info"] != offers[1]["web_server_info"]


@pytest.mark.parametrize(
    ("configured", "from_service", "expected"),
    [
        ("cfg-code", "svc-code", "cfg-code"),
        ("", "svc-code", "svc-code"),
    ],
)
async def test_machine_code(
    service, standin_server, machine_codes, configured, from_service, expected
):
    codes = machine_codes(from_service)
    service._config["machine_code"] = configured
    service._machine_code_service = codes

    await service.ensure_binaries(REMOTE)

    assert sent(standin_server)["machine_code"] == expected
    assert codes.calls == (0 if configured else 1)


@pytest.mark.parametrize("from_service", [None, "", "no-service"])
async def test_no_machine_code_raises_before_anything_is_derived(
    ignite, service, standin_server, machine_codes, monkeypatch, from_service
):
    service._config.pop("machine_code")
    service._machine_code_service = (
        None if from_service == "no-service" else machine_codes(from_service)
    )
    monkeypatch.setattr(ignite, "IpcEndpointFactory", None)  # any use would raise another error

    with pytest.raises(
        RuntimeError, match="^Failed to obtain machine code from machine code service$"
    ):
        await service.ensure_binaries(REMOTE, proxy_region="eu")

    assert standin_server.requests == []
