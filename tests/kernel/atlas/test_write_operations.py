"""Create, update, delete and refresh-fingerprint over real HTTP against the stand-in server."""

import asyncio

import pytest
from tide_loom_kernel.standin.server import Answer

BROWSERS = "/v2/browser"
CLEARED_PROXY = {
    "proxy_protocol": "",
    "proxy_host": "",
    "proxy_port": 0,
    "proxy_username": "",
    "proxy_password": "",
}


async def test_create_posts_the_body_and_returns_the_answer(client, base_calls, standin_server):
    advanced = {"resolution": {"switcher": True}}
    answer = await client.create_browser(
        "first",
        "desc",
        "private",
        "linux",
        "x64",
        advanced,
        proxy="socks5://user:hunter2@PX.example:1080",
        proxy_type=1,
    )
    body = {
        "name": "first",
        "mode": "private",
        "description": "desc",
        "osType": "linux",
        "osArch": "x64",
        "advanced": advanced,
        "proxy_type": 1,
        "proxy_protocol": "socks5",
        "proxy_host": "px.example",
        "proxy_port": 1080,
        "proxy_username": "user",
        "proxy_password": "hunter2",
    }
    call = base_calls.only()
    assert (call["method"], call["args"], call["kwargs"]) == ("_post", (BROWSERS, body), {})
    assert answer is call["result"]

    [received] = standin_server.browser_resources.received("browser_create")
    assert (received.method, received.path, received.query) == ("POST", BROWSERS, {})
    assert list(received.body.items()) == list(body.items())
    stored = standin_server.browser_resources.item(answer["browser_id"])
    assert (stored["proxy"], stored["proxy_password"]) == (
        "socks5://user@px.example:1080",
        "hunter2",
    )
    assert (answer["success"], answer["name"], answer["os_arch"]) == (True, "first", "x64")


async def test_create_with_only_a_name(client, standin_server):
    answer = await client.create_browser("solo")
    [received] = standin_server.browser_resources.received("browser_create")
    assert received.body == {"name": "solo", "mode": "normal"}
    assert answer["mode"] == "normal"


async def test_create_sends_no_proxy_url_for_another_proxy_type(client, standin_server):
    await client.create_browser("n", proxy="socks5://u:pw@px:1080", proxy_type=2)
    [received] = standin_server.browser_resources.received("browser_create")
    assert received.body == {"name": "n", "mode": "normal", "proxy_type": 2}
    assert b"px" not in received.raw_body


@pytest.mark.parametrize(
    ("keywords", "body", "stored_proxy"),
    [
        ({}, {}, "socks5://old:1"),
        ({"proxy": ""}, CLEARED_PROXY, None),
        ({"proxy_type": 2}, {"proxy_type": 2}, "socks5://old:1"),
        (
            {"name": "renamed", "mode": "private", "proxy": "http://px:8080", "static_proxy_id": 4},
            {
                "name": "renamed",
                "mode": "private",
                "static_proxy_id": 4,
                **CLEARED_PROXY,
                "proxy_protocol": "http",
                "proxy_host": "px",
                "proxy_port": 8080,
            },
            "http://px:8080",
        ),
    ],
    ids=["empty-body", "clear-proxy", "type-only", "settings-and-proxy"],
)
async def test_update_puts_the_body(
    client, base_calls, standin_server, keywords, body, stored_proxy
):
    known = standin_server.browser_resources.add(name="known", proxy="socks5://old:1")
    answer = await client.update_browser(known, **keywords)

    path = f"{BROWSERS}/{known}"
    call = base_calls.only()
    assert (call["method"], call["args"], call["kwargs"]) == ("_request", ("PUT", path, body), {})
    assert answer is call["result"]
    [received] = standin_server.browser_resources.received("browser_update")
    assert (received.method, received.path, received.browser_id) == ("PUT", path, known)
    assert list(received.body.items()) == list(body.items())
    assert received.raw_body != b""  # an empty body is sent as {}, not left out
    assert standin_server.browser_resources.item(known)["proxy"] == stored_proxy


async def test_delete_sends_no_body(client, base_calls, standin_server):
    known = standin_server.browser_resources.add(name="known")
    answer = await client.delete_browser(known)

    call = base_calls.only()
    assert (call["method"], call["args"], call["kwargs"]) == (
        "_request",
        ("DELETE", f"{BROWSERS}/{known}"),
        {},
    )
    assert answer is call["result"] and answer["browser_id"] == known
    [received] = standin_server.browser_resources.received("browser_delete")
    assert received.raw_body == b"" and "content-type" not in received.headers
    assert standin_server.browser_resources.ids() == []


async def test_refresh_fingerprint_posts_an_empty_body(client, base_calls, standin_server):
    known = standin_server.browser_resources.add(name="known")
    before = standin_server.browser_resources.item(known)["fingerprint"]
    answer = await client.refresh_fingerprint(known)

    path = f"{BROWSERS}/{known}/refresh-fingerprint"
    call = base_calls.only()
    assert (call["method"], call["args"], call["kwargs"]) == ("_post", (path, {}), {})
    assert answer is call["result"]
    [received] = standin_server.browser_resources.received("browser_refresh_fingerprint")
    assert (received.path, received.body) == (path, {})
    assert answer["fingerprint"] == standin_server.browser_resources.item(known)["fingerprint"]
    assert answer["fingerprint"] != before


async def test_an_answer_is_returned_as_it_came(client, standin_server):
    odd = {"success": False, "error_message": "quota", "extra": [1, 2]}
    standin_server.set_answer("browser_create", Answer.reply(200, odd))
    standin_server.set_answer("browser_update", Answer.reply(200, odd))
    assert await client.create_browser("n") == odd
    assert await client.update_browser("b") == odd


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.create_browser("n", proxy="px:99999", proxy_type=1),
        lambda c: c.update_browser("b", proxy="socks5://px:port"),
        lambda c: c.update_browser("b", proxy="socks5://"),
    ],
    ids=[
        "create-bad-port",
        "update-bad-port",
        "update-no-host",
    ],
)
async def test_a_body_that_cannot_be_built_is_never_sent(client, base_calls, standin_server, call):
    with pytest.raises(ValueError):
        await call(client)
    assert base_calls.calls == [] and standin_server.requests == []


async def test_several_operations_in_flight_on_one_client(client, standin_server):
    created = await asyncio.gather(*(client.create_browser(f"b{i}") for i in range(4)))
    ids = [answer["browser_id"] for answer in created]
    await asyncio.gather(
        client.update_browser(ids[0], name="renamed"),
        client.delete_browser(ids[1]),
        client.refresh_fingerprint(ids[2]),
    )
    assert sorted(standin_server.browser_resources.ids()) == sorted([ids[0], ids[2], ids[3]])
    assert standin_server.browser_resources.item(ids[0])["name"] == "renamed"
