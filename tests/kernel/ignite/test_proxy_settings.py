"""The proxy choice of a start and the proxy blocks of the start-configuration request."""

import pytest
from tide_loom_kernel.domain.enums import ProxyType
from tide_loom_kernel.domain.models import GatewayInboundInfo, StartConfigCustomProxy

DYNAMIC, CUSTOM, STATIC, NONE = (
    int(ProxyType.DYNAMIC),
    int(ProxyType.CUSTOM),
    int(ProxyType.STATIC),
    int(ProxyType.NONE),
)


def _custom(host="10.0.0.2", port=80, protocol="socks5", username=None, password=None):
    return StartConfigCustomProxy(
        proxy_protocol=protocol,
        proxy_host=host,
        proxy_port=port,
        proxy_username=username,
        proxy_password=password,
    )


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, None),
        (5, 5),
        ("12", 12),
        (" 7 ", 7),
        ("-1_000", -1000),
        (3.9, 3),
        (True, 1),
        (ProxyType.STATIC, STATIC),
        ("abc", None),
        ("", None),
        ("1.5", None),
        ([1], None),
    ],
)
def test_coerce_int_or_none(ignite, value, expected):
    result = ignite._coerce_int_or_none(value)
    assert result == expected
    # Plain ints only: a bool or an enum member must not leak into the settings record.
    assert result is None or type(result) is int


def test_coerce_int_or_none_lets_other_errors_through(ignite):
    class Broken:
        def __int__(self):
            raise RuntimeError("int failed")

    with pytest.raises(RuntimeError, match="int failed"):
        ignite._coerce_int_or_none(Broken())


ALL_NONE = (None, None, None, None, None)


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        pytest.param({}, ALL_NONE, id="nothing"),
        pytest.param(
            {"proxy_region": "de", "proxy_url": "10.0.0.2:80"},
            (DYNAMIC, None, "de", None, None),
            id="region-wins-over-url",
        ),
        pytest.param(
            {"proxy_region": "   ", "proxy_url": " 10.0.0.2:80 "},
            (CUSTOM, " 10.0.0.2:80 ", None, None, _custom()),
            id="blank-region-url-kept-untrimmed",
        ),
        pytest.param(
            {"proxy_url": "10.0.0.2:80", "static_proxy_id": 7},
            (CUSTOM, "10.0.0.2:80", None, None, _custom()),
            id="url-wins-over-static",
        ),
        pytest.param({"proxy_url": "10.0.0.2"}, ALL_NONE, id="url-without-port"),
        pytest.param({"static_proxy_id": "42"}, (STATIC, None, None, 42, None), id="static-text"),
        pytest.param(
            {"proxy_type": "abc", "proxy_region": "de"},
            (DYNAMIC, None, "de", None, None),
            id="bad-type-infers",
        ),
        pytest.param(
            {"proxy_type": 99, "proxy_region": "de", "proxy_url": "h:1", "static_proxy_id": 1},
            ALL_NONE,
            id="unknown-type",
        ),
        pytest.param({"proxy_type": DYNAMIC}, (DYNAMIC, None, None, None, None), id="dynamic-bare"),
        pytest.param(
            {"proxy_type": DYNAMIC, "proxy_region": ""},
            (DYNAMIC, None, None, None, None),
            id="dynamic-empty-region",
        ),
        pytest.param({"proxy_type": STATIC, "static_proxy_id": "x"}, ALL_NONE, id="static-bad-id"),
        pytest.param({"proxy_type": STATIC}, ALL_NONE, id="static-no-id"),
        pytest.param(
            {"proxy_type": ProxyType.STATIC, "static_proxy_id": 3.0},
            (STATIC, None, None, 3, None),
            id="static-member",
        ),
        pytest.param(
            {"proxy_type": NONE, "proxy_url": "h:1", "proxy_region": "de"},
            (NONE, None, None, None, None),
            id="explicit-none",
        ),
        pytest.param(
            {"proxy_type": str(CUSTOM), "proxy_url": "HTTP://u:p@H:8080", "proxy_region": "de"},
            (CUSTOM, "HTTP://u:p@H:8080", None, None, _custom("h", 8080, "http", "u", "p")),
            id="custom-type-as-text-drops-region",
        ),
        pytest.param({"proxy_type": CUSTOM, "proxy_url": "  "}, ALL_NONE, id="custom-blank-url"),
    ],
)
def test_normalize_explicit_proxy_settings(ignite, given, expected):
    options = {"proxy_type": None, "proxy_url": None, "proxy_region": None, "static_proxy_id": None}
    settings = ignite._normalize_explicit_proxy_settings(**(options | given))
    assert settings == ignite._ProxyLaunchSettings(*expected)
    assert settings.proxy_type is None or type(settings.proxy_type) is int


def test_normalize_explicit_proxy_settings_errors(ignite):
    options = {"proxy_type": CUSTOM, "proxy_region": None, "static_proxy_id": None}
    with pytest.raises(ValueError):
        ignite._normalize_explicit_proxy_settings(proxy_url="h:99999", **options)
    with pytest.raises(AttributeError):
        ignite._normalize_explicit_proxy_settings(proxy_url=12, **options)
    with pytest.raises(TypeError):
        ignite._normalize_explicit_proxy_settings(CUSTOM, "h:1", None, None)
    with pytest.raises(TypeError, match="static_proxy_id"):
        ignite._normalize_explicit_proxy_settings(
            proxy_url=None, proxy_type=None, proxy_region=None
        )


def test_normalize_explicit_proxy_settings_looks_up_its_helpers_late(ignite, monkeypatch):
    seen = []

    def fake_block(raw_proxy):
        seen.append(raw_proxy)
        return "parsed"

    monkeypatch.setattr(ignite, "_build_start_config_custom_proxy", fake_block)
    monkeypatch.setattr(ignite, "_coerce_int_or_none", lambda value: None)
    settings = ignite._normalize_explicit_proxy_settings(
        proxy_type=DYNAMIC, proxy_url=" u ", proxy_region=None, static_proxy_id=None
    )
    # The type was coerced away by the rebound helper, so the URL decides.
    assert settings == ignite._ProxyLaunchSettings(CUSTOM, " u ", None, None, "parsed")
    assert seen == [" u "]


@pytest.mark.parametrize(
    ("raw", "expected"),
    [
        ("10.0.0.2:80", _custom()),
        ("HTTP://10.0.0.2:80", _custom(protocol="http")),
        ("socks5://PROXY.Example:1080", _custom("proxy.example", 1080)),
        ("http://[2001:db8::1]:80", _custom("2001:db8::1", 80, "http")),
        ("10.0.0.2:0", _custom(port=0)),
        (
            "http://us%40er:p%3Ass:word@h:3128/path?q#f",
            _custom("h", 3128, "http", "us%40er", "p%3Ass:word"),
        ),
        ("http://:@h:1", _custom("h", 1, "http", "", "")),
        (None, None),
        ("", None),
        ("   ", None),
        ("10.0.0.2", None),
        (":80", None),
        ("10.0.0.2:", None),
        # Without a host the port is never read, so even a malformed one is merely unusable.
        (":abc", None),
    ],
)
def test_build_start_config_custom_proxy(ignite, raw, expected):
    assert ignite._build_start_config_custom_proxy(raw) == expected


@pytest.mark.parametrize("raw", ["10.0.0.2:abc", "10.0.0.2:65536", "http://h:-1"])
def test_build_start_config_custom_proxy_rejects_bad_ports(ignite, raw):
    with pytest.raises(ValueError):
        ignite._build_start_config_custom_proxy(raw)


def test_build_start_config_proxy(ignite):
    inbound = GatewayInboundInfo(
        port=80, username="abcd1234", password="0123456789ab", proxy_type="socks5"
    )
    block = ignite._build_start_config_proxy(inbound)
    assert list(block.items()) == [
        ("scheme", "socks5"),
        ("host", "127.0.0.1"),
        ("port", 80),
        ("password", "0123456789ab"),
        ("user_name", "abcd1234"),
    ]
    with pytest.raises(AttributeError):
        ignite._build_start_config_proxy(object())
