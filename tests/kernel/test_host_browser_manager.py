"""The kernel's browser manager against a local server: requests, results and failures."""

from __future__ import annotations

import asyncio
import logging
from urllib.parse import parse_qs

import pytest
from tide_loom_kernel import BrowserManager
from tide_loom_kernel.domain.enums import BrowserProfileMode
from tide_loom_kernel.domain.error_codes import ErrorCode
from tide_loom_kernel.infrastructure.api.browser_api import BROWSERS_PATH

pytestmark = pytest.mark.usefixtures("no_env_settings")

API_KEY = "tl-browser-key"
PROXY_URL = "socks5://alice:s3cret@Proxy.Example:1080"


def _manager(server) -> BrowserManager:
    return BrowserManager(config={"server_url": server.base_url, "api_key": API_KEY})


async def test_listing_normalises_entries(http_server):
    http_server.route(
        "GET",
        BROWSERS_PATH,
        body={
            "items": [
                {"browser_id": "b1", "name": "one", "mode": "private", "proxy_type": 0,
                 "proxy_region": "us", "proxyRegion": "ignored"},
                {"browser_id": "", "id": 42, "mode": "incognito", "proxyType": "1",
                 "proxy": PROXY_URL, "staticProxyId": 7},
                "not an entry",
            ],
            "total": 2,
        },
    )  # fmt: skip
    result = await _manager(http_server).list_browsers(limit=100, page=1)
    assert result.success and result.error is None
    first, second = result.data.items
    assert (first.browser_id, first.mode, first.proxy_type, first.proxy_region) == (
        "b1",
        BrowserProfileMode.PRIVATE,
        0,
        "us",
    )
    assert (second.browser_id, second.mode, second.proxy_type, second.static_proxy_id) == (
        42,
        None,
        "1",
        7,
    )
    assert (result.data.page, result.data.limit, result.data.total_count) == (1, 100, 2)
    [request] = http_server.requests
    assert parse_qs(request.query) == {"page": ["1"], "limit": ["100"]}
    assert request.headers["authorization"] == f"Bearer {API_KEY}"
    assert "s3cret" not in repr(second)


@pytest.mark.parametrize(
    "proxy_type, sent_proxy_fields",
    [
        (1, {"proxy_protocol": "socks5", "proxy_host": "proxy.example", "proxy_port": 1080,
             "proxy_username": "alice", "proxy_password": "s3cret"}),
        (0, {}),
        (None, {}),
    ],
)  # fmt: skip
async def test_create_sends_the_proxy_as_parts_only_for_a_custom_proxy(
    http_server, proxy_type, sent_proxy_fields
):
    http_server.route(
        "POST", BROWSERS_PATH, body={"success": True, "data": {"browser_id": "new", "name": "n2"}}
    )
    result = await _manager(http_server).create_browser(
        name="n",
        description="",
        proxy=PROXY_URL,
        proxy_type=proxy_type,
        proxy_region=None,
        static_proxy_id=None,
        mode=BrowserProfileMode.PRIVATE,
    )
    assert (result.success, result.data.browser_id, result.data.name) == (True, "new", "n2")
    body = http_server.requests[0].json()
    expected = {"name": "n", "mode": "private", "description": ""}
    if proxy_type is not None:
        expected["proxy_type"] = proxy_type
    assert body == expected | sent_proxy_fields
    assert PROXY_URL not in http_server.requests[0].body.decode()


async def test_create_answer_without_an_id_has_no_data(http_server):
    http_server.route("POST", BROWSERS_PATH, body={"success": True})
    result = await _manager(http_server).create_browser(name="n")
    assert result.success and result.data is None
    assert http_server.requests[0].json() == {"name": "n", "mode": "normal"}


@pytest.mark.parametrize(
    "changes, body",
    [
        ({"proxy_type": 2}, {"proxy_type": 2}),
        ({"proxy": "", "proxy_type": 1},
         {"proxy_type": 1, "proxy_protocol": "", "proxy_host": "", "proxy_port": 0,
          "proxy_username": "", "proxy_password": ""}),
        ({"name": "n", "mode": "normal", "static_proxy_id": 0},
         {"name": "n", "mode": "normal", "static_proxy_id": 0}),
        ({}, {}),
    ],
)  # fmt: skip
async def test_update_sends_only_the_given_fields(http_server, changes, body):
    http_server.route("PUT", f"{BROWSERS_PATH}/a%2Fb", body={"browser_id": "a/b", "mode": "normal"})
    result = await _manager(http_server).update_browser("a/b", **changes)
    assert result.success and result.data.mode is BrowserProfileMode.NORMAL
    [request] = http_server.requests
    assert (request.method, request.path, request.json()) == ("PUT", f"{BROWSERS_PATH}/a%2Fb", body)


async def test_delete_sends_no_body(http_server):
    http_server.route("DELETE", f"{BROWSERS_PATH}/b1", body={"success": True})
    result = await _manager(http_server).delete_browser("b1")
    assert result.success and result.data is None
    assert http_server.requests[0].body == b""


@pytest.mark.parametrize(
    "status, body, code, says",
    [
        (404, {"error_message": "no such browser"}, ErrorCode.SERVER_BROWSER_NOT_FOUND,
         "does not exist"),
        (401, {"error_message": "Unauthorized"}, ErrorCode.SERVER_UNAUTHORIZED, "HTTP 401"),
        (500, "boom", ErrorCode.SERVER_REQUEST_FAILED, "HTTP 500"),
        (200, {"success": False, "error_message": "Quota exceeded"},
         ErrorCode.SERVER_REQUEST_FAILED, "Quota exceeded"),
        (200, {"success": False, "error_code": 1001, "error_message": "busy"},
         ErrorCode.ALREADY_RUNNING, "busy"),
        (200, {"success": False, "error_code": 77}, ErrorCode.SERVER_REQUEST_FAILED, "refused"),
        # A success whose answer is lost: broken off after the server acted.
        (200, "not json", ErrorCode.SERVER_UNREACHABLE, "not JSON"),
    ],
)  # fmt: skip
async def test_failures_are_results_with_a_kernel_code(http_server, status, body, code, says):
    http_server.route("DELETE", f"{BROWSERS_PATH}/b1", status=status, body=body)
    result = await _manager(http_server).delete_browser("b1")
    assert not result.success
    assert (result.error.error_code, result.error.name) == (code.value, code.name)
    assert ErrorCode(result.error.error_code) is code  # what the command side converts back
    assert says in result.error.message
    if code is ErrorCode.SERVER_UNREACHABLE:
        assert result.error.details == {"request_sent": True, "answer_timed_out": False}


async def test_unreachable_or_unconfigured_server(refused_port):
    for config in ({"server_url": f"http://127.0.0.1:{refused_port}"}, {}):
        result = await BrowserManager(config=config).list_browsers()
        assert result.error.error_code == ErrorCode.SERVER_UNREACHABLE.value
    assert "TIDE_LOOM_SERVER_URL" in result.error.message


async def test_bad_proxy_port_is_refused_before_any_request(http_server):
    with pytest.raises(ValueError):
        await _manager(http_server).update_browser("b1", proxy="http://h:99999")
    assert http_server.requests == []


def test_each_call_can_run_in_its_own_event_loop(http_server, caplog):
    """The command line drives the manager with one ``asyncio.run`` per call."""
    http_server.route("GET", BROWSERS_PATH, body={"items": []})
    http_server.route("PUT", f"{BROWSERS_PATH}/b1", body={})
    manager = _manager(http_server)
    with caplog.at_level(logging.DEBUG):
        assert asyncio.run(manager.list_browsers(limit=200, page=1)).success
        assert asyncio.run(manager.update_browser("b1", proxy=PROXY_URL, proxy_type=1)).success
    assert "s3cret" not in caplog.text and API_KEY not in caplog.text
