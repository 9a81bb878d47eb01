"""Local ports, upstream proxy entries and the gateway launch payload."""

import re
import socket

import pytest
from support.builders import gateway_payload
from tide_loom_kernel.domain.models import GatewayLaunchPayload, GatewayProxyInfo
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

PICKERS = ["_pick_available_local_port", "_pick_available_debug_port"]


@pytest.mark.parametrize("picker", PICKERS)
def test_picked_port_is_free_and_bindable(ignite, picker):
    port = getattr(ignite, picker)()
    assert type(port) is int and 0 < port < 65536
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", port))
        probe.listen()


class _FakeSocket:
    """Records what the picker does with the socket it creates through `_socket`."""

    def __init__(self, calls, fail_bind):
        self.calls = calls
        self.fail_bind = fail_bind

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, exc_type, exc, tb):
        self.calls.append(("exit", exc_type))

    def setsockopt(self, level, option, value):
        self.calls.append(("setsockopt", level, option, value))

    def bind(self, address):
        self.calls.append(("bind", address))
        if self.fail_bind:
            raise OSError("address unavailable")

    def getsockname(self):
        return ("127.0.0.1", "4242")


@pytest.fixture
def fake_socket_module(ignite, monkeypatch):
    calls = []

    class FakeModule:
        AF_INET = socket.AF_INET
        SOCK_STREAM = socket.SOCK_STREAM
        SOL_SOCKET = socket.SOL_SOCKET
        SO_REUSEADDR = socket.SO_REUSEADDR
        fail_bind = False

        @classmethod
        def socket(cls, family, kind):
            calls.append(("socket", family, kind))
            return _FakeSocket(calls, cls.fail_bind)

    monkeypatch.setattr(ignite, "_socket", FakeModule)
    FakeModule.calls = calls
    return FakeModule


@pytest.mark.parametrize("picker", PICKERS)
def test_picker_binds_loopback_port_zero_and_closes(ignite, fake_socket_module, picker):
    assert getattr(ignite, picker)() == 4242
    assert fake_socket_module.calls == [
        ("socket", socket.AF_INET, socket.SOCK_STREAM),
        "enter",
        ("setsockopt", socket.SOL_SOCKET, socket.SO_REUSEADDR, 1),
        ("bind", ("127.0.0.1", 0)),
        ("exit", None),
    ]


@pytest.mark.parametrize("picker", PICKERS)
def test_picker_closes_the_socket_when_bind_fails(ignite, fake_socket_module, picker):
    fake_socket_module.fail_bind = True
    with pytest.raises(OSError, match="address unavailable"):
        getattr(ignite, picker)()
    assert fake_socket_module.calls[-1] == ("exit", OSError)


def _direct():
    return GatewayProxyInfo(proxy_type="direct", idx="0")


def _upstream(proxy_type="socks5", address="10.0.0.2", port=80, username=None, password=None):
    return GatewayProxyInfo(
        proxy_type=proxy_type,
        idx="0",
        address=address,
        port=port,
        username=username,
        password=password,
    )


@pytest.mark.parametrize(
    ("raw", "expected"),
    [
        (None, _direct()),
        ("", _direct()),
        ("   ", _direct()),
        ("10.0.0.2:80", _upstream()),
        (" HTTP://10.0.0.2:80 ", _upstream("http")),
        ("10.0.0.2", _upstream(port=0)),
        (":80", _upstream(address="")),
        ("socks5://[2001:DB8::1]:1080", _upstream(address="2001:db8::1", port=1080)),
        (
            "http://us%40er:p%3Ass:w@Host:3128/x?y",
            _upstream("http", "host", 3128, "us%40er", "p%3Ass:w"),
        ),
    ],
)
def test_build_proxy_infos(ignite, raw, expected):
    assert ignite._build_proxy_infos(raw) == [expected]


@pytest.mark.parametrize("raw", ["10.0.0.2:abc", "10.0.0.2:65536"])
def test_build_proxy_infos_rejects_bad_ports(ignite, raw):
    with pytest.raises(ValueError):
        ignite._build_proxy_infos(raw)


def test_normalize_proxy_info_needs_text(ignite):
    with pytest.raises(AttributeError):
        ignite._normalize_proxy_info(8080)


@pytest.fixture
def service(ignite, tmp_path):
    def make(config=None):
        paths = RuntimePaths(tmp_path, create=False)
        nones = [None] * 6
        return ignite.IgniteService(paths, *nones, {}, {} if config is None else config)

    return make


@pytest.fixture
def picked_ports(ignite, monkeypatch):
    """Hands out 1111, 2222, ... so the order of the two picks is visible."""
    picked = []

    def pick():
        picked.append(1111 * (len(picked) + 1))
        return picked[-1]

    monkeypatch.setattr(ignite, "_pick_available_local_port", pick)
    return picked


@pytest.mark.parametrize(
    "keywords",
    [{}, {"proxy_url": None}, {"proxy_url": ""}, {"proxy_url": "   "}, "unset"],
)
def test_payload_without_upstream_proxy(ignite, service, picked_ports, tmp_path, keywords):
    if keywords == "unset":
        keywords = {"proxy_url": ignite._UNSET}
    payload = service()._build_gateway_launch_payload("b-1", "gw-pipe", **keywords)

    assert isinstance(payload, GatewayLaunchPayload)
    assert payload.log_path == str(tmp_path / "runtime" / "gateway-logs")
    assert payload.named_pipe_address == "gw-pipe"
    assert payload.log_level == "info"
    assert payload.proxy_infos == [_direct()]
    inbound = payload.inbound_info
    assert (inbound.port, inbound.proxy_type, inbound.address) == (1111, "socks5", "127.0.0.1")
    assert payload.web_server_info.web_server_port == "2222"
    assert not ignite._uses_standalone_custom_gateway_config(payload)


def test_payload_for_a_custom_proxy(ignite, service, picked_ports):
    payload = service()._build_gateway_launch_payload(
        "b-1", gateway_ipc_name="gw", proxy_url="HTTP://u:p@10.0.0.2:80", inbound_proxy_type="http"
    )
    assert payload.proxy_infos == [_upstream("http", username="u", password="p")]
    assert payload.inbound_info.proxy_type == "http"
    assert ignite._uses_standalone_custom_gateway_config(payload)


def test_payload_with_a_bad_upstream_port_picks_no_port(service, picked_ports):
    with pytest.raises(ValueError):
        service()._build_gateway_launch_payload("b-1", "gw", proxy_url="h:70000")
    assert picked_ports == []


@pytest.mark.parametrize(
    ("config", "level"),
    [
        ({"gateway_log_level": "debug"}, "debug"),
        ({"gateway_log_level": 2}, "2"),
        ({"gateway_log_level": None}, "None"),
    ],
)
def test_payload_log_level_is_the_configured_text(service, picked_ports, config, level):
    assert service(config)._build_gateway_launch_payload("b", "gw").log_level == level


def test_payload_secrets_are_fresh_and_well_formed(service, picked_ports):
    svc = service()
    payloads = [svc._build_gateway_launch_payload("b", "gw") for _ in range(3)]
    for payload in payloads:
        assert re.fullmatch(r"[0-9a-f]{8}", payload.inbound_info.username)
        assert re.fullmatch(r"[0-9a-f]{12}", payload.inbound_info.password)
        assert re.fullmatch(r"[A-Za-z0-9_-]{20}", payload.web_server_info.web_server_token)
    for field in (
        lambda p: p.inbound_info.username,
        lambda p: p.inbound_info.password,
        lambda p: p.web_server_info.web_server_token,
    ):
        assert len({field(p) for p in payloads}) == 3


def test_payload_keyword_defaults(ignite):
    method = ignite.IgniteService._build_gateway_launch_payload
    assert method.__defaults__ is None
    assert method.__kwdefaults__["proxy_url"] is ignite._UNSET
    assert method.__kwdefaults__["inbound_proxy_type"] == "socks5"


def _payload(inbound_type, *upstreams):
    return gateway_payload(proxy_infos=upstreams, inbound_type=inbound_type)


@pytest.mark.parametrize(
    ("payload", "expected"),
    [
        (_payload("http", _upstream()), True),
        (_payload("http", _direct(), _upstream()), True),
        (_payload("http", _direct()), False),
        (_payload("http"), False),
        (_payload("socks5", _upstream()), False),
        (_payload("HTTP", _upstream()), False),
        (_payload("http", _upstream("DIRECT")), True),
    ],
)
def test_uses_standalone_custom_gateway_config(ignite, payload, expected):
    assert ignite._uses_standalone_custom_gateway_config(payload) is expected
