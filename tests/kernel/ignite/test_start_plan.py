"""The start's plan: IPC names, the proxy choice, machine code and platform, and the request the
server receives. The local server refuses every start here, so each start ends right after the
request went out."""

import re

import pytest
from support.recorders import traces
from tide_loom_kernel.domain.enums import ProxyType
from tide_loom_kernel.standin.server import Answer

REMOTE, LOCAL = "b-remote", "b-local"
MACHINE_CODE = "0123456789abcdef" * 4
IPC_KEYS = (
    "browser_id",
    "runtime_browser_id",
    "ipc_identity",
    "ipc_type",
    "listener_name",
    "browser_ipc",
    "from_client",
    "gateway_ipc",
    "ipc_nonce",
)


@pytest.fixture
def perf(ignite, record_perf):
    """The fields of the last timing record of each step."""
    return record_perf(ignite, leading=("browser_id", "runtime_browser_id")).last


@pytest.fixture
def service(probed_service, standin_server):
    standin_server.set_answer("start_config", Answer.refuse("start refused"))
    return probed_service(MACHINE_CODE)


async def test_names_come_from_the_runtime_id_and_the_nonce(
    service, standin_server, records, perf, ipc_endpoints, runtime_paths
):
    first = await service.execute(REMOTE, runtime_browser_id=LOCAL)
    second = await service.execute(REMOTE, runtime_browser_id=LOCAL)

    assert first.error.name == second.error.name == "START_CONFIG_REQUEST_FAILED"
    logged = [r for r in records() if r.getMessage() == "Ignite IPC endpoints resolved"]
    assert [[k for k in vars(r) if k in IPC_KEYS] for r in logged] == [list(IPC_KEYS)] * 2
    nonces = [r.ipc_nonce for r in logged]
    assert nonces[0] != nonces[1] and all(re.fullmatch("[0-9a-f]{16}", n) for n in nonces)

    factory = ipc_endpoints
    record, nonce = logged[0], nonces[0]
    listener = factory.create_start_config_listener_name(LOCAL, nonce)
    expected = {
        "browser_id": REMOTE,
        "runtime_browser_id": LOCAL,
        "ipc_identity": LOCAL,
        "ipc_type": "unix_socket",
        "listener_name": listener,
        "browser_ipc": factory.resolve_listener_endpoint(listener),
        "from_client": factory.create_start_config_from_client_name(LOCAL),
        "gateway_ipc": factory.create_gateway_endpoint_name(REMOTE, nonce),
        "ipc_nonce": nonce,
    }
    assert {k: getattr(record, k) for k in IPC_KEYS} == expected

    sent = standin_server.start_config_requests()[0]
    profile = str(runtime_paths.browser_profile_dir(LOCAL))
    assert sent["browser_id"] == REMOTE
    assert sent["machine_code"] == MACHINE_CODE
    assert sent["user_data_path"] == profile
    assert sent["raw"] == {"run_type": 2}
    assert sent["ipc"] == {
        "browser_window_name": REMOTE,
        "from_client_pipe": expected["from_client"],
        "is_pipe": False,
        "rnclient_window_name": listener,
        "to_client_pipe": listener,
    }
    assert traces(records(), "ignite phase=build_request")[0] == (
        f"ignite phase=build_request browser_id={REMOTE} runtime_browser_id={LOCAL} run_type=2 "
        f"user_data_path={profile} ipc_type=unix_socket browser_ipc={expected['browser_ipc']} "
        f"from_client={expected['from_client']} to_client={listener} "
        f"gateway_ipc={expected['gateway_ipc']}"
    )
    assert perf["machine_code"] == {
        "browser_id": REMOTE,
        "runtime_browser_id": LOCAL,
        "has_machine_code": True,
    }
    assert list(perf["platform_detect"]) == [
        "browser_id",
        "runtime_browser_id",
        "os_type",
        "os_arch",
    ]


@pytest.mark.parametrize(
    ("ipc_type", "is_pipe"),
    [
        ("named_pipe", True),
        ("unix_socket", False),
        ("Named_Pipe", False),
        ("named_pipe ", False),
        ("pipe", False),
    ],
)
async def test_is_pipe_only_for_exactly_named_pipe(
    ignite, service, standin_server, ipc_endpoints, monkeypatch, ipc_type, is_pipe
):
    class Factory(ipc_endpoints):
        @staticmethod
        def get_ipc_type():
            return ipc_type

    monkeypatch.setattr(ignite, "IpcEndpointFactory", Factory)
    await service.execute(REMOTE)

    assert standin_server.start_config_requests()[0]["ipc"]["is_pipe"] is is_pipe


PROXY_FIELDS = {"proxy", "gateway_runtime_offer", "proxy_type", "proxy_region", "static_proxy_id"}


@pytest.mark.parametrize(
    ("options", "inbound", "with_offer", "sent_fields"),
    [
        ({}, None, False, {}),
        ({"proxy_type": int(ProxyType.NONE)}, None, False, {"proxy_type": 2}),
        ({"proxy_region": "eu"}, "socks5", True, {"proxy_type": 0, "proxy_region": "eu"}),
        ({"static_proxy_id": "7"}, "socks5", True, {"proxy_type": 3, "static_proxy_id": 7}),
        ({"proxy_url": "http://u:pw@10.0.0.9:8080"}, "http", False, {"proxy_type": 1}),
    ],
)
async def test_the_proxy_choice_decides_the_proxy_blocks(
    service, standin_server, options, inbound, with_offer, sent_fields
):
    await service.execute(REMOTE, **options)

    [sent] = standin_server.start_config_requests()
    assert {k: sent[k] for k in PROXY_FIELDS - {"proxy", "gateway_runtime_offer"} if k in sent} == (
        sent_fields
    )
    if inbound is None:
        assert "proxy" not in sent and "gateway_runtime_offer" not in sent
        return
    assert sent["proxy"]["scheme"] == inbound
    assert ("gateway_runtime_offer" in sent) is with_offer
    if with_offer:
        offer = sent["gateway_runtime_offer"]
        assert offer["inbound_info"]["proxy_type"] == inbound
        assert offer["inbound_info"]["port"] == sent["proxy"]["port"]


async def test_the_payload_trace_masks_secrets_and_the_request_does_not(
    service, standin_server, records
):
    await service.execute(REMOTE, proxy_url="socks5://user:pw-secret@10.0.0.9:1080")

    [sent] = standin_server.start_config_requests()
    assert sent["custom_proxy"] == {
        "proxy_protocol": "socks5",
        "proxy_host": "10.0.0.9",
        "proxy_port": 1080,
        "proxy_username": "user",
        "proxy_password": "pw-secret",
    }
    inbound_password = sent["proxy"]["password"]
    [line] = traces(records(), "ignite phase=start_config_request_payload")
    assert line.startswith(
        f"ignite phase=start_config_request_payload browser_id={REMOTE} payload={{"
    )
    assert "'proxy_password': '***'" in line and "'password': '***'" in line
    assert "'proxy_username': 'user'" in line
    assert f"'machine_code': '{MACHINE_CODE[:8]}'" in line
    logged = "\n".join(r.getMessage() for r in records())
    for secret in ("pw-secret", inbound_password, MACHINE_CODE):
        assert secret not in logged


@pytest.mark.parametrize(
    ("options", "run_type"),
    [({}, 2), ({"run_type": None}, 2), ({"run_type": "3"}, 3), ({"run_type": 1}, 1)],
)
async def test_run_type_defaults_to_2(service, standin_server, options, run_type):
    await service.execute(REMOTE, **options)

    assert standin_server.start_config_requests()[0]["raw"] == {"run_type": run_type}


async def test_a_run_type_that_is_no_number_ends_the_start(ignite, service, standin_server):
    result = await service.execute(REMOTE, run_type="fast")

    assert result.error.name == "BROWSER_LAUNCH_FAILED"
    assert "fast" in result.error.message
    assert standin_server.start_config_requests() == []
    assert service._runtimes == {}


@pytest.mark.parametrize(
    ("configured", "from_service", "sent_code", "service_traces"),
    [
        ("configured-code", "service-code", "configured-code", []),
        ("", "service-code", "service-code", ["True"]),
        ("", "", None, ["False"]),
        ("", None, None, []),
    ],
    ids=["configured", "from-service", "service-empty", "no-service"],
)
async def test_machine_code_source(
    service,
    standin_server,
    records,
    machine_codes,
    configured,
    from_service,
    sent_code,
    service_traces,
):
    service._config["machine_code"] = configured
    codes = None if from_service is None else machine_codes(from_service)
    service._machine_code_service = codes

    result = await service.execute(REMOTE)

    done = traces(records(), "ignite phase=machine_code_service_")
    expected = []
    if service_traces:
        expected = [
            f"ignite phase=machine_code_service_start browser_id={REMOTE}",
            f"ignite phase=machine_code_service_done browser_id={REMOTE} "
            f"has_machine_code={service_traces[0]}",
        ]
    assert done == expected
    if codes is not None:
        assert codes.calls == (0 if configured else 1)
    if sent_code is None:
        assert result.error.name == "BROWSER_LAUNCH_FAILED"
        assert result.error.message == "Failed to obtain machine code from machine code service"
        assert standin_server.start_config_requests() == []
    else:
        assert standin_server.start_config_requests()[0]["machine_code"] == sent_code
