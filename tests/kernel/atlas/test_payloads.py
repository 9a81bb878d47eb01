"""Request bodies: keys, their order, what is left out, and a custom proxy URL sent as parts."""

import pytest

CLEARED_PROXY = {
    "proxy_protocol": "",
    "proxy_host": "",
    "proxy_port": 0,
    "proxy_username": "",
    "proxy_password": "",
}
FULL_PROXY = {
    "proxy_protocol": "socks5",
    "proxy_host": "px.example",
    "proxy_port": 1080,
    "proxy_username": "User",
    "proxy_password": "Secret",
}
NAME_AND_MODE = [("name", "n"), ("mode", "normal")]


@pytest.fixture
def builder(atlas):
    """A client that is only asked for bodies: its server is never reached."""
    return atlas.AtlasClient({"server_url": "http://127.0.0.1:9"}, environ={})


@pytest.mark.parametrize(
    ("keywords", "expected"),
    [
        ({}, NAME_AND_MODE),
        ({"mode": None}, [("name", "n"), ("mode", None)]),
        (
            {
                "static_proxy_id": 0,
                "proxy_region": "",
                "proxy_type": 0,
                "os_arch": "arm64",
                "os_type": "linux",
                "description": "",
            },
            [
                *NAME_AND_MODE,
                ("description", ""),
                ("osType", "linux"),
                ("osArch", "arm64"),
                ("proxy_type", 0),
                ("proxy_region", ""),
                ("static_proxy_id", 0),
            ],
        ),
        (
            {"proxy": "socks5://User:Secret@PX.example:1080", "proxy_type": 2},
            [*NAME_AND_MODE, ("proxy_type", 2)],
        ),
        ({"proxy": "socks5://px:1", "proxy_type": None}, NAME_AND_MODE),
        ({"proxy": "", "proxy_type": 1}, [*NAME_AND_MODE, ("proxy_type", 1)]),
        (
            {"proxy": "SOCKS5://User:Secret@PX.example:1080", "proxy_type": 1},
            [*NAME_AND_MODE, ("proxy_type", 1), *FULL_PROXY.items()],
        ),
        (
            {"proxy": "http://px.example:0", "proxy_type": True},
            [
                *NAME_AND_MODE,
                ("proxy_type", True),
                ("proxy_protocol", "http"),
                ("proxy_host", "px.example"),
            ],
        ),
    ],
    ids=[
        "name-only",
        "none-mode-kept",
        "tests-against-none-not-truth",
        "url-without-custom-type",
        "url-without-type",
        "custom-type-without-url",
        "custom-proxy-parts",
        "port-0-left-out",
    ],
)
def test_create_body(builder, keywords, expected):
    assert list(builder._build_create_payload("n", **keywords).items()) == expected


def test_create_body_keeps_values_as_given(builder):
    advanced = {"resolution": {"switcher": True}}
    body = builder._build_create_payload(None, advanced=advanced)
    assert body["advanced"] is advanced
    assert body["name"] is None


@pytest.mark.parametrize(
    ("keywords", "expected"),
    [
        ({}, {}),
        ({"proxy_type": 0}, {"proxy_type": 0}),
        ({"proxy": ""}, CLEARED_PROXY),
        ({"proxy": "socks5://User:Secret@PX.example:1080"}, FULL_PROXY),
        (
            {"proxy": "http://px.example:8080"},
            {
                **CLEARED_PROXY,
                "proxy_protocol": "http",
                "proxy_host": "px.example",
                "proxy_port": 8080,
            },
        ),
        (
            {"static_proxy_id": 7, "mode": "private", "name": "", "description": None},
            {"name": "", "mode": "private", "static_proxy_id": 7},
        ),
        (
            {"proxy": "h:1", "static_proxy_id": 3, "proxy_region": "eu", "proxy_type": 1},
            {
                "proxy_type": 1,
                "proxy_region": "eu",
                "static_proxy_id": 3,
                **FULL_PROXY,
                "proxy_host": "h",
                "proxy_port": 1,
                "proxy_username": "",
                "proxy_password": "",
            },
        ),
    ],
    ids=[
        "nothing",
        "type-only",
        "empty-url-clears",
        "url-without-type",
        "no-user",
        "plain-keys",
        "all-proxy-keys",
    ],
)
def test_update_body(builder, keywords, expected):
    assert list(builder._build_update_payload(**keywords).items()) == list(expected.items())


def test_update_body_puts_name_first_whatever_the_parameter_order(builder):
    body = builder._build_update_payload("d", "normal", "n")
    assert list(body.items()) == [("name", "n"), ("description", "d"), ("mode", "normal")]


def test_single_key_bodies(builder):
    assert builder._build_delete_payload("b-1") == {"browser_id": "b-1"}
    assert builder._build_refresh_fingerprint_payload(42) == {"browser_id": 42}
    assert builder._build_list_payload() == {"limit": 20}
    assert builder._build_list_payload(5) == {"limit": 5}


# A proxy given the way the start accepts it reaches the server whole: no scheme reads as
# socks5, surrounding blanks are dropped.
@pytest.mark.parametrize(
    ("proxy", "parts"),
    [
        (
            "px.example:1080",
            {"proxy_protocol": "socks5", "proxy_host": "px.example", "proxy_port": 1080},
        ),
        (
            "User:Secret@10.0.0.7:3128",
            {
                "proxy_protocol": "socks5",
                "proxy_host": "10.0.0.7",
                "proxy_port": 3128,
                "proxy_username": "User",
                "proxy_password": "Secret",
            },
        ),
        (
            "  http://px.example:8080 \n",
            {"proxy_protocol": "http", "proxy_host": "px.example", "proxy_port": 8080},
        ),
        ("[::1]:1080", {"proxy_protocol": "socks5", "proxy_host": "::1", "proxy_port": 1080}),
    ],
    ids=["host-port", "numeric-host-with-user", "blanks-around", "ipv6"],
)
def test_a_proxy_without_scheme_is_read_as_socks5(builder, proxy, parts):
    created = builder._build_create_payload("n", proxy=proxy, proxy_type=1)
    assert {
        k: v for k, v in created.items() if k.startswith("proxy_") and k != "proxy_type"
    } == parts
    assert builder._build_update_payload(proxy=proxy) == {**CLEARED_PROXY, **parts}


@pytest.mark.parametrize(
    "proxy",
    ["socks5://", "://User:Secret@:1080", "http://:Secret@:8080", "   ", "socks5:///path"],
)
def test_a_proxy_without_host_is_refused_without_quoting_it(builder, proxy):
    for build in (
        lambda: builder._build_create_payload("n", proxy=proxy, proxy_type=1),
        lambda: builder._build_update_payload(proxy=proxy),
    ):
        with pytest.raises(ValueError, match="proxy URL names no host") as refused:
            build()
        assert "Secret" not in str(refused.value)


@pytest.mark.parametrize(
    ("proxy", "message"),
    [
        ("socks5://px:65536", "out of range"),
        ("px:port", "could not be cast"),
        ("px:-1", "could not"),
    ],
)
def test_a_bad_port_fails_the_body(builder, proxy, message):
    with pytest.raises(ValueError, match=message):
        builder._build_create_payload("n", proxy=proxy, proxy_type=1)
    with pytest.raises(ValueError, match=message):
        builder._build_update_payload(proxy=proxy)
    # Another proxy type never parses the URL.
    assert "proxy_port" not in builder._build_create_payload("n", proxy=proxy, proxy_type=0)


def test_parsed_fields_fill_the_given_dictionary(atlas):
    payload = {"name": "n"}
    assert atlas.AtlasClient._add_parsed_proxy_fields(payload, "http://u@px:81") is None
    assert list(payload.items()) == [
        ("name", "n"),
        ("proxy_protocol", "http"),
        ("proxy_host", "px"),
        ("proxy_port", 81),
        ("proxy_username", "u"),
    ]
    empty = {}
    atlas.AtlasClient._add_parsed_proxy_fields(empty, "")
    assert empty == {}


def test_create_parses_through_the_instance(builder):
    seen = []
    builder._add_parsed_proxy_fields = lambda payload, url: seen.append(url)
    body = builder._build_create_payload("n", proxy="px:1", proxy_type=1)
    assert seen == ["px:1"]
    assert body == {"name": "n", "mode": "normal", "proxy_type": 1}
