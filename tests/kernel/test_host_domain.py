"""Kernel domain records and enumerations, as the native modules rely on them."""

from __future__ import annotations

import json
import typing

import pytest
from pydantic import ValidationError
from tide_loom_kernel.domain.data_models import IgniteData, RestartGatewayData
from tide_loom_kernel.domain.enums import BrowserProfileMode, BrowserStatus, Phase, ProxyType
from tide_loom_kernel.domain.error_codes import ErrorCode
from tide_loom_kernel.domain.models import (
    AdvancedConfig,
    AdvancedCustomConfig,
    GatewayInboundInfo,
    GatewayLaunchPayload,
    GatewayProxyInfo,
    GatewayWebServerInfo,
    ResolutionConfig,
    RuntimeRecord,
    StartConfigCustomProxy,
    StartConfigIpc,
    StartConfigRaw,
    StartConfigRequest,
    StartConfigResponse,
)
from tide_loom_kernel.domain.result import ErrorInfo, OperationResult, ResultMeta


def _payload() -> GatewayLaunchPayload:
    return GatewayLaunchPayload(
        log_path="/tmp/gw",
        named_pipe_address="/tmp/gw.sock",
        log_level="debug",
        inbound_info=GatewayInboundInfo(
            port=4100, username="ab12cd34", password="secretpw0000", proxy_type="http"
        ),
        proxy_infos=[
            GatewayProxyInfo(proxy_type="socks5", address="10.0.0.2", port=80, username="u"),
            GatewayProxyInfo(proxy_type="direct", idx="1"),
        ],
        web_server_info=GatewayWebServerInfo(web_server_port="4101", web_server_token="t" * 20),
    )


def test_enum_values():
    assert {p.name.lower() for p in Phase} == {p.value for p in Phase}
    assert len(Phase) == 10
    assert {m.name: int(m) for m in ProxyType} == {
        "DYNAMIC": 0,
        "CUSTOM": 1,
        "NONE": 2,
        "STATIC": 3,
    }
    assert [m.value for m in BrowserProfileMode] == ["normal", "private"]
    # A state read back from JSON is plain text and must still compare equal.
    assert "running" == BrowserStatus.RUNNING and "starting" == BrowserStatus.STARTING
    assert f"{Phase.ACQUIRE_LOCK}" == "acquire_lock"


@pytest.mark.parametrize("enum, bad", [(BrowserProfileMode, "incognito"), (ErrorCode, 1)])
def test_enum_lookup_rejects_unknown_values(enum, bad):
    with pytest.raises(ValueError):
        enum(bad)


@pytest.mark.parametrize(
    "model",
    [
        _payload(),
        StartConfigRequest(
            browser_id="b1",
            machine_code="mc",
            os_type="linux",
            advanced=AdvancedConfig(
                custom=AdvancedCustomConfig(resolution=ResolutionConfig(switcher=1)), os=5
            ),
            raw=StartConfigRaw(run_type=3),
            ipc=StartConfigIpc(
                browser_window_name="b1",
                from_client_pipe="f",
                is_pipe=False,
                rnclient_window_name="l",
                to_client_pipe="l",
            ),
            proxy={"scheme": "socks5", "host": "127.0.0.1", "port": 1, "password": "p"},
            gateway_runtime_offer=_payload(),
            proxy_type=ProxyType.CUSTOM,
            custom_proxy=StartConfigCustomProxy(
                proxy_protocol="http", proxy_host="h", proxy_port=8080, proxy_password="pw"
            ),
        ),
        StartConfigResponse(success=True, session_id=9, kernel_version="1.2.3"),
        RuntimeRecord(
            browser_id="rt-1",
            browser_mode=BrowserProfileMode.PRIVATE,
            browser_pid=123,
            gateway_launch_payload=_payload().model_dump(),
            state=BrowserStatus.RUNNING,
        ),
        OperationResult[IgniteData](
            success=True,
            data=IgniteData(browser_id="b1", status=BrowserStatus.RUNNING, cdp_healthy=False),
            meta=ResultMeta(timestamp_ms=1, duration_ms=2),
        ),
        OperationResult(
            success=False,
            error=ErrorInfo(
                error_code=ErrorCode.DOWNLOAD_FAILED.value,
                name="DOWNLOAD_FAILED",
                phase=Phase.DOWNLOAD_BINARY.value,
                message="boom",
                details={"missing_files": ["a"], "missing_count": 1},
            ),
            meta=ResultMeta(timestamp_ms=5),
        ),
    ],
    ids=lambda m: type(m).__name__,
)
def test_models_round_trip(model):
    cls = type(model)
    dumped = model.model_dump()
    assert cls.model_validate(dumped) == model
    # Records go to disk and over HTTP as JSON.
    assert cls.model_validate(json.loads(json.dumps(model.model_dump(mode="json")))) == model
    assert model.model_copy() == model


def test_text_annotations_resolve_like_the_native_modules_need():
    def execute() -> OperationResult[IgniteData]: ...
    def ensure() -> OperationResult[None]: ...
    def restart() -> OperationResult[RestartGatewayData]: ...

    namespace = {
        "OperationResult": OperationResult,
        "IgniteData": IgniteData,
        "RestartGatewayData": RestartGatewayData,
    }
    for func, text in [
        (execute, "OperationResult[IgniteData]"),
        (ensure, "OperationResult[None]"),
        (restart, "OperationResult[RestartGatewayData]"),
    ]:
        func.__annotations__ = {"return": text}
        hints = typing.get_type_hints(func, globalns=namespace)
        assert issubclass(hints["return"], OperationResult)

    parsed = OperationResult[IgniteData].model_validate(
        {"success": True, "data": {"browser_id": "b", "status": "running"}}
    )
    assert isinstance(parsed.data, IgniteData) and parsed.data.status is BrowserStatus.RUNNING


def test_request_dump_without_none_is_plain_nested_dicts():
    request = StartConfigRequest(
        browser_id="b1", machine_code="mc", gateway_runtime_offer=_payload()
    )
    dumped = request.model_dump(exclude_none=True)
    assert set(dumped) == {"browser_id", "machine_code", "gateway_runtime_offer"}
    offer = dumped["gateway_runtime_offer"]
    assert type(offer) is dict and type(offer["inbound_info"]) is dict
    assert offer["proxy_infos"][1] == {"proxy_type": "direct", "idx": "1", "address": "", "port": 0}


def test_models_allow_assignment_and_keep_objects():
    resolution = ResolutionConfig(switcher=2, name="1920*1080")
    block = AdvancedConfig(custom=AdvancedCustomConfig(resolution=resolution), os=5)
    block.resolution = resolution
    assert block.resolution is block.custom.resolution is resolution
    assert ResolutionConfig(switcher=1).name is None

    response = StartConfigResponse(success=True, encrypted_gateway_payload="old")
    response.encrypted_gateway_payload = "new"
    response.gateway_version = "2.0"
    assert (response.encrypted_gateway_payload, response.gateway_version) == ("new", "2.0")


def test_custom_proxy_is_hashable_and_frozen():
    one = StartConfigCustomProxy(proxy_protocol="socks5", proxy_host="h", proxy_port=80)
    two = StartConfigCustomProxy(proxy_protocol="socks5", proxy_host="h", proxy_port=80)
    assert one == two and hash(one) == hash(two)
    with pytest.raises(ValidationError):
        one.proxy_port = 81


@pytest.mark.parametrize(
    "model, data",
    [
        (GatewayInboundInfo, {"port": "not a port", "username": "u", "password": "p"}),
        (RuntimeRecord, {"browser_id": "b", "state": "exploded"}),
        (GatewayLaunchPayload, {"log_path": "x"}),
    ],
)
def test_models_reject_invalid_data(model, data):
    with pytest.raises(ValidationError):
        model.model_validate(data)


SECRET = "s3cret-value-never-in-repr"


@pytest.mark.parametrize(
    "model, field",
    [
        (GatewayInboundInfo(port=1, username="u", password=SECRET), "password"),
        (GatewayProxyInfo(proxy_type="http", username="u", password=SECRET), "password"),
        (
            GatewayWebServerInfo(web_server_port="1", web_server_token=SECRET),
            "web_server_token",
        ),
        (
            StartConfigCustomProxy(
                proxy_protocol="http", proxy_host="h", proxy_port=1, proxy_password=SECRET
            ),
            "proxy_password",
        ),
        (
            RuntimeRecord(browser_id="b", gateway_launch_payload={"token": SECRET}),
            "gateway_launch_payload",
        ),
    ],
    ids=lambda value: type(value).__name__ if not isinstance(value, str) else value,
)
def test_secrets_stay_out_of_reprs_but_are_dumped(model, field):
    # Logs and tracebacks show reprs; records and payloads still carry the secret by design.
    assert SECRET not in repr(model) and SECRET not in str(model)
    assert field not in repr(model)
    assert SECRET in json.dumps(model.model_dump(mode="json"))
    assert SECRET in model.model_dump_json()
    assert type(model).model_validate(model.model_dump()) == model


def test_nested_secrets_stay_out_of_reprs():
    payload = _payload()
    request = StartConfigRequest(
        browser_id="b1",
        gateway_runtime_offer=payload,
        custom_proxy=StartConfigCustomProxy(
            proxy_protocol="http", proxy_host="h", proxy_port=1, proxy_password=SECRET
        ),
    )
    for secret in ("secretpw0000", "t" * 20, SECRET):
        assert secret not in repr(request) and secret not in repr(payload)
        assert secret in request.model_dump_json()
