"""The HTTP base client over real HTTP against the stand-in server's browser resources."""

from __future__ import annotations

import logging
from collections.abc import Iterator
from urllib.parse import quote

import httpx
import pytest
from tide_loom_kernel.infrastructure.api.http_client import (
    ApiHTTPError,
    ApiResponseError,
    ApiTimeoutError,
    ApiTransportError,
    BaseHttpClient,
)
from tide_loom_kernel.standin.browser_resources import BROWSER_REFUSALS, BROWSER_ROUTES
from tide_loom_kernel.standin.server import Answer, StandInServer

pytestmark = pytest.mark.usefixtures("no_env_settings")

API_KEY = "tl-browser-key-987"
BROWSERS = "/v2/browser"
ENV_TOKEN = "/v2/browser/env-token"


@pytest.fixture
def server() -> Iterator[StandInServer]:
    with StandInServer(api_key=API_KEY) as running:
        yield running


def _client(server: StandInServer, **config) -> BaseHttpClient:
    return BaseHttpClient({**server.kernel_api_config(), **config}, environ={})


def _path(browser_id: str, suffix: str = "") -> str:
    """The path as the clients build it: the id encoded as one segment."""
    return f"{BROWSERS}/{quote(browser_id, safe='')}{suffix}"


# A create body as the browser client builds it for a custom proxy.
CREATE_BODY = {
    "name": "n",
    "mode": "normal",
    "osType": "linux",
    "proxy_type": 1,
    "proxy_protocol": "socks5",
    "proxy_host": "px",
    "proxy_port": 1080,
}

# The calls the browser client makes, one per route, on a browser the server knows (``known``).
CALLS = {
    "browser_create": lambda c, known: c._post(BROWSERS, CREATE_BODY),
    "browser_update": lambda c, known: c._request("PUT", _path(known), {"name": "renamed"}),
    "browser_delete": lambda c, known: c._request("DELETE", _path(known)),
    "browser_get": lambda c, known: c._get(_path(known)),
    "browser_list": lambda c, known: c._get(BROWSERS, params={"page": 1, "limit": 20}),
    "browser_refresh_fingerprint": lambda c, known: c._post(
        _path(known, "/refresh-fingerprint"), {}
    ),
    "browser_env_token": lambda c, known: c._get(ENV_TOKEN, params=None),
}
assert set(CALLS) == set(BROWSER_ROUTES)


@pytest.mark.parametrize(
    "route, call, method, path, query, body",
    [
        ("browser_create", CALLS["browser_create"], "POST", BROWSERS, {}, CREATE_BODY),
        ("browser_update", CALLS["browser_update"], "PUT", "{known}", {}, {"name": "renamed"}),
        (
            "browser_update",
            lambda c, known: c._request("PUT", _path(known), {}),
            "PUT",
            "{known}",
            {},
            {},
        ),
        ("browser_delete", CALLS["browser_delete"], "DELETE", "{known}", {}, None),
        ("browser_get", CALLS["browser_get"], "GET", "{known}", {}, None),
        (
            "browser_list",
            lambda c, known: c._get(BROWSERS, params={"page": 2, "limit": 5}),
            "GET",
            BROWSERS,
            {"page": ["2"], "limit": ["5"]},
            None,
        ),
        (
            "browser_refresh_fingerprint",
            CALLS["browser_refresh_fingerprint"],
            "POST",
            "{known}/refresh-fingerprint",
            {},
            {},
        ),
        ("browser_env_token", CALLS["browser_env_token"], "GET", ENV_TOKEN, {}, None),
        (
            "browser_env_token",
            lambda c, known: c._get(ENV_TOKEN, params={"os_type": "linux", "os_arch": None}),
            "GET",
            ENV_TOKEN,
            {"os_type": ["linux"]},
            None,
        ),
    ],
    ids=[
        "create",
        "update",
        "update-empty-body",
        "delete-no-body",
        "get",
        "list",
        "refresh",
        "env-token-no-query",
        "env-token-none-dropped",
    ],
)
async def test_each_route_records_what_it_received(server, route, call, method, path, query, body):
    known = server.browser_resources.add(name="known")
    answer = await call(_client(server), known)
    assert answer["success"] is True

    [received] = server.browser_resources.received()
    assert received.route == route
    assert (received.method, received.path) == (method, path.format(known=_path(known)))
    assert received.query == query
    assert received.body == body
    assert received.headers["authorization"] == f"Bearer {API_KEY}"
    if body is None:  # no body at all, not an empty or null one
        assert received.raw_body == b"" and "content-type" not in received.headers
    else:
        assert received.headers["content-type"] == "application/json"
    assert received.browser_id == (known if "{known}" in path else None)


@pytest.mark.parametrize("route", BROWSER_ROUTES)
async def test_routes_answer_as_programmed_and_still_record(server, route):
    known = server.browser_resources.add(name="known")
    client = _client(server)
    server.set_answer(route, Answer.fail(503, "maintenance"), times=1)
    server.set_answer(route, Answer.refuse(), times=1)
    server.set_answer(route, Answer.reply(200, {"success": False, "note": "as set"}), times=1)

    with pytest.raises(ApiHTTPError) as failed:
        await CALLS[route](client, known)
    assert (failed.value.status_code, failed.value.message) == (503, "maintenance")
    with pytest.raises(ApiHTTPError) as refused:
        await CALLS[route](client, known)
    assert (refused.value.status_code, refused.value.message) == BROWSER_REFUSALS[route]
    assert await CALLS[route](client, known) == {"success": False, "note": "as set"}
    assert (await CALLS[route](client, known))["success"] is True  # one-shots used up

    assert [r.route for r in server.browser_resources.received()] == [route] * 4


@pytest.mark.parametrize(
    "answer, error, match",
    [
        (Answer.reply(200, "<html>maintenance</html>"), ApiResponseError, "not JSON"),
        (Answer.reply(200, [1, 2]), ApiResponseError, "not a JSON object"),
        (Answer.reply(500, "upstream exploded"), ApiHTTPError, "500.*upstream exploded"),
        (Answer.reply(302, b""), ApiHTTPError, "302"),
        (Answer.drop(), ApiTransportError, "GET /v2/browser"),
        (Answer.hang(), ApiTimeoutError, "no answer within 0.3 s.*TIDE_LOOM_HTTP_TIMEOUT"),
    ],
    ids=["html", "json-list", "error-text", "redirect", "hang-up", "timeout"],
)
async def test_base_client_failures(server, answer, error, match):
    server.set_answer("browser_list", answer, times=1)
    # Short only where the wait must run out: an answer that must arrive gets the default wait.
    client = _client(server, http_timeout=0.3) if error is ApiTimeoutError else _client(server)
    with pytest.raises(error, match=match) as caught:
        await client._get(BROWSERS, params={"page": 1, "limit": 20})
    if error is ApiTimeoutError:
        assert isinstance(caught.value.__cause__, (httpx.TimeoutException, TimeoutError))
    # The server's answer is all that broke: the next call goes through.
    assert (await _client(server)._get(BROWSERS))["items"] == []


async def test_base_client_empty_answer_and_redirect_target(server):
    server.set_answer("browser_delete", Answer.reply(204, b""), times=1)
    assert await _client(server)._request("DELETE", _path("gone")) == {}
    server.route(
        "GET",
        "/moved",
        status=301,
        headers={"Location": "https://user:pw@elsewhere.example/v2?sig=abc"},
    )
    with pytest.raises(ApiHTTPError) as caught:
        await _client(server)._get("/moved")
    assert "redirected to https://elsewhere.example/v2;" in str(caught.value)
    assert "pw" not in str(caught.value) and "sig" not in str(caught.value)


async def test_base_client_refused_connection_and_bad_key(server, refused_port):
    refused = BaseHttpClient({"server_url": f"http://127.0.0.1:{refused_port}"}, environ={})
    with pytest.raises(
        ApiTransportError, match="cannot connect to the tide-loom server at http://127.0.0.1"
    ) as caught:
        await refused._get(BROWSERS)
    assert not isinstance(caught.value, ApiTimeoutError)

    with pytest.raises(ApiHTTPError) as rejected:
        await _client(server, api_key="wrong")._get(BROWSERS)
    assert (rejected.value.status_code, rejected.value.message) == (401, "invalid API key")
    assert server.browser_resources.received() == []  # refused before any route


@pytest.mark.parametrize("browser_id", ["a?limit=1", "x#y", "50%", "a b", "é", "a%2Fb"])
async def test_ids_stay_in_the_path(server, browser_id):
    server.browser_resources.add(name="odd", browser_id=browser_id)
    client = _client(server)
    answer = await client._get(_path(browser_id))
    assert answer["browser_id"] == browser_id
    await client._post(_path(browser_id, "/refresh-fingerprint"), {})
    assert [r.browser_id for r in server.browser_resources.received()] == [browser_id] * 2
    assert all(r.query == {} for r in server.browser_resources.received())


async def test_a_raw_id_never_becomes_a_query_or_fragment(server):
    for browser_id in ("a?limit=1", "x#y"):
        server.browser_resources.add(name="raw", browser_id=browser_id)
        answer = await _client(server)._get(f"{BROWSERS}/{browser_id}")
        assert answer["browser_id"] == browser_id
    assert all(r.query == {} for r in server.browser_resources.received())


@pytest.mark.parametrize("browser_id", ["..", "."])
async def test_dot_segments_are_refused_before_sending(server, browser_id):
    with pytest.raises(ValueError, match="'.' or '..' segment"):
        await _client(server)._request("DELETE", _path(browser_id))
    assert server.requests == []


async def test_no_key_or_url_query_in_logs(server, caplog):
    client = _client(server)
    with caplog.at_level(logging.DEBUG):
        await client._get(ENV_TOKEN, params={"os_type": "linux-probe"})
        server.set_answer("browser_get", Answer.fail(500, "boom"), times=1)
        with pytest.raises(ApiHTTPError):
            await client._get(_path("b1"))
    texts = [r.getMessage() for r in caplog.records]
    assert any("GET /v2/browser/env-token -> 200" in t for t in texts)
    assert not [t for t in texts if API_KEY in t or "linux-probe" in t or "HTTP Request" in t]


async def test_browser_life_cycle_on_the_server(server):
    client = _client(server)
    created = await client._post(
        BROWSERS,
        {
            "name": "first",
            "mode": "normal",
            "osType": "linux",
            "proxy_type": 1,
            "proxy_protocol": "socks5",
            "proxy_host": "px.example",
            "proxy_port": 1080,
            "proxy_username": "u",
            "proxy_password": "hunter2",
        },
    )
    browser_id = created["browser_id"]
    assert created["proxy"] == "socks5://u@px.example:1080" and created["os_type"] == "linux"
    assert server.browser_resources.item(browser_id)["proxy_password"] == "hunter2"
    second = (await client._post(BROWSERS, {"name": "second", "mode": None}))["browser_id"]

    fingerprint = (await client._get(_path(browser_id)))["fingerprint"]
    refreshed = await client._post(_path(browser_id, "/refresh-fingerprint"), {})
    assert refreshed["fingerprint"] != fingerprint

    updated = await client._request(
        "PUT",
        _path(browser_id),
        {
            "description": "d",
            "proxy_protocol": "",
            "proxy_host": "",
            "proxy_port": 0,
            "proxy_username": "",
            "proxy_password": "",
        },
    )
    assert (updated["name"], updated["description"], updated["proxy"]) == ("first", "d", None)

    page = await client._get(BROWSERS, params={"page": 2, "limit": 1})
    assert [i["browser_id"] for i in page["items"]] == [second]
    assert (page["page"], page["limit"], page["total_count"], page["total_pages"]) == (2, 1, 2, 2)
    listed = await client._get(BROWSERS)
    assert [i["mode"] for i in listed["items"]] == ["normal", "normal"]
    assert all("proxy_password" not in i and "hunter2" not in str(i) for i in listed["items"])

    await client._request("DELETE", _path(browser_id))
    assert server.browser_resources.ids() == [second]
    for call in ("browser_get", "browser_update", "browser_delete", "browser_refresh_fingerprint"):
        with pytest.raises(ApiHTTPError) as missing:
            await CALLS[call](client, browser_id)
        assert (missing.value.status_code, missing.value.message) == (404, "Browser not found")


async def test_env_tokens_are_issued_per_platform(server):
    client = _client(server)
    first = await client._get(ENV_TOKEN, params={"os_type": "linux", "os_arch": "x64"})
    second = await client._get(ENV_TOKEN)
    assert first["token"] and first["token"] != second["token"] and first["expire"] == 3600
    assert server.browser_resources.env_tokens == [
        {"token": first["token"], "os_type": "linux", "os_arch": "x64"},
        {"token": second["token"], "os_type": None, "os_arch": None},
    ]


async def test_items_in_camel_case(server):
    server.browser_resources.camel_case = True
    server.browser_resources.add(name="c", proxy_type=0, proxy_region="eu", static_proxy_id=None)
    [item] = (await _client(server)._get(BROWSERS))["items"]
    assert {"id", "proxyType", "proxyRegion", "staticProxyId"} <= item.keys()
    assert not {"browser_id", "proxy_type"} & item.keys()
    assert (item["proxyType"], item["proxyRegion"]) == (0, "eu")


@pytest.mark.parametrize(
    "route, call, problem",
    [
        ("browser_create", lambda c, k: c._post(BROWSERS, {"mode": "normal"}), "name"),
        ("browser_create", lambda c, k: c._post(BROWSERS, {"name": None}), "name"),
        ("browser_create", lambda c, k: c._post(BROWSERS, ["name"]), "JSON object"),
        ("browser_create", lambda c, k: c._post(BROWSERS, None), "JSON object"),
        (
            "browser_create",
            lambda c, k: c._post(BROWSERS, {"name": "n", "proxy_host": "h", "proxy_port": "80"}),
            "proxy_port",
        ),
        ("browser_update", lambda c, k: c._request("PUT", _path(k), {"name": ""}), "name"),
        (
            "browser_update",
            lambda c, k: c._request("PUT", _path(k), {"static_proxy_id": True}),
            "static_proxy_id",
        ),
        (
            "browser_refresh_fingerprint",
            lambda c, k: c._post(_path(k, "/refresh-fingerprint"), None),
            "JSON object",
        ),
        ("browser_list", lambda c, k: c._get(BROWSERS, params={"limit": 0}), "limit"),
        ("browser_list", lambda c, k: c._get(BROWSERS, params={"limit": 201}), "limit"),
        ("browser_list", lambda c, k: c._get(BROWSERS, params={"page": "two"}), "page"),
    ],
    ids=[
        "create-no-name",
        "create-null-name",
        "create-list-body",
        "create-no-body",
        "create-port-text",
        "update-empty-name",
        "update-bool-id",
        "refresh-no-body",
        "list-limit-zero",
        "list-limit-too-big",
        "list-page-text",
    ],
)
async def test_malformed_requests_are_unprocessable(server, route, call, problem):
    known = server.browser_resources.add(name="known")
    original = server.browser_resources.item(known)
    with pytest.raises(ApiHTTPError) as caught:
        await call(_client(server), known)
    assert caught.value.status_code == 422 and problem in caught.value.message
    assert server.browser_resources.received()[-1].route == route
    # Nothing changed on the server.
    assert server.browser_resources.item(known) == original
    assert server.browser_resources.ids() == [known]
