"""Reading a browser, a page of browsers and an environment token over real HTTP, and the shape
each answer is given."""

import pytest
from tide_loom_kernel.standin.server import Answer

BROWSERS = "/v2/browser"
ENV_TOKEN = "/v2/browser/env-token"
MISSING_TOKEN = "Invalid env-token response: missing token"
NONE_ITEM = dict.fromkeys(
    ("browser_id", "name", "description", "mode", "proxy", "proxy_type", "proxy_region")
)


async def test_get_browser_reads_the_answers_top_level(client, base_calls, standin_server):
    known = standin_server.browser_resources.add(
        name="known", description="d", proxy_type=0, proxy_region="eu"
    )
    result = await client.get_browser(known)

    call = base_calls.only()
    assert (call["method"], call["args"], call["kwargs"]) == ("_get", (f"{BROWSERS}/{known}",), {})
    [received] = standin_server.browser_resources.received("browser_get")
    assert (received.method, received.path, received.query) == ("GET", f"{BROWSERS}/{known}", {})
    assert list(result.items()) == [
        ("success", True),
        ("browser_id", known),
        ("name", "known"),
        ("description", "d"),
        ("mode", "normal"),
        ("proxy", None),
        ("proxy_type", 0),
        ("proxy_region", "eu"),
        ("static_proxy_id", None),
        ("request_id", call["result"]["request_id"]),
        ("error_message", None),
    ]


async def test_get_browser_in_camel_case(client, standin_server):
    standin_server.browser_resources.camel_case = True
    known = standin_server.browser_resources.add(name="c", proxy_type=3, static_proxy_id=12)
    result = await client.get_browser(known)
    assert (result["browser_id"], result["proxy_type"], result["static_proxy_id"]) == (known, 3, 12)
    assert "proxyType" not in result and "id" not in result


async def test_get_browser_passes_a_reported_failure_on(client, standin_server):
    standin_server.set_answer(
        "browser_get", Answer.reply(200, {"success": False, "error_message": "gone"})
    )
    result = await client.get_browser("b-1")
    assert list(result.items()) == [
        ("success", False),
        *NONE_ITEM.items(),
        ("request_id", None),
        ("error_message", "gone"),
    ]


async def test_list_browsers_reads_one_page(client, base_calls, standin_server):
    ids = [standin_server.browser_resources.add(name=f"b{i}") for i in range(3)]
    result = await client.list_browsers(2, 2)

    call = base_calls.only()
    assert (call["method"], call["args"], call["kwargs"]) == (
        "_get",
        (BROWSERS,),
        {"params": {"page": 2, "limit": 2}},
    )
    assert list(call["kwargs"]["params"]) == ["page", "limit"]
    [received] = standin_server.browser_resources.received("browser_list")
    assert received.query == {"page": ["2"], "limit": ["2"]}
    assert [item["browser_id"] for item in result["items"]] == [ids[2]]
    assert list(result) == [
        "success",
        "items",
        "page",
        "limit",
        "total_count",
        "total_pages",
        "request_id",
        "error_message",
    ]
    assert (result["page"], result["limit"], result["total_count"], result["total_pages"]) == (
        2,
        2,
        3,
        2,
    )
    assert result["items"][0] == {
        **NONE_ITEM,
        "browser_id": ids[2],
        "name": "b2",
        "mode": "normal",
        "static_proxy_id": None,
    }


async def test_list_browsers_defaults(client, base_calls, standin_server):
    standin_server.set_answer("browser_list", Answer.reply(200, {}))
    result = await client.list_browsers()
    assert base_calls.only()["kwargs"] == {"params": {"page": 1, "limit": 20}}
    assert result == {
        "success": True,
        "items": [],
        "page": 1,
        "limit": 20,
        "total_count": 0,
        "total_pages": 0,
        "request_id": None,
        "error_message": None,
    }


PAGING = ("page", "limit", "total_count", "total_pages")


@pytest.mark.parametrize(
    ("answer", "limit", "expected"),
    [
        ({"total_count": 45}, 20, (1, 20, 45, 3)),
        ({"total_count": 40}, 20, (1, 20, 40, 2)),
        ({"total_count": 1}, 20, (1, 20, 1, 1)),
        ({"total_count": -3}, 20, (1, 20, -3, 0)),
        ({"total": 41}, 20, (1, 20, 41, 3)),
        ({"total": 41, "total_count": 7}, 20, (1, 20, 7, 1)),
        ({"total_count": None, "total": 41}, 20, (1, 20, None, None)),
        ({"total_count": True}, 20, (1, 20, True, 1)),
        ({"total_count": "45"}, 20, (1, 20, "45", None)),
        ({"total_count": 45}, 0, (1, 0, 45, None)),
        ({"total_count": 45, "total_pages": 9}, 20, (1, 20, 45, 9)),
        ({"total_count": 45, "total_pages": "many"}, 20, (1, 20, 45, "many")),
        ({"page": None, "limit": 5}, 20, (None, 5, 0, 0)),
        ({"items": [{"id": "a"}, {"id": "b"}]}, 1, (1, 1, 2, 2)),
    ],
    ids=[
        "45-by-20",
        "40-by-20",
        "1-by-20",
        "negative",
        "total-only",
        "total-count-wins",
        "none-count",
        "bool-count",
        "text-count",
        "limit-0",
        "server-pages-kept",
        "server-pages-any-type",
        "answer-page-and-limit",
        "count-from-items",
    ],
)
async def test_list_browsers_paging_figures(client, standin_server, answer, limit, expected):
    standin_server.set_answer("browser_list", Answer.reply(200, answer))
    result = await client.list_browsers(limit)
    assert tuple(result[key] for key in PAGING) == expected


@pytest.mark.parametrize("items", [None, {"a": {"id": "a"}}, "ab", 3])
async def test_list_browsers_ignores_items_that_are_not_a_list(client, standin_server, items):
    standin_server.set_answer(
        "browser_list", Answer.reply(200, {"items": items, "success": False, "request_id": "r"})
    )
    result = await client.list_browsers()
    assert (result["items"], result["total_count"], result["total_pages"]) == ([], 0, 0)
    assert (result["success"], result["request_id"]) == (False, "r")


async def test_list_browsers_fails_on_an_entry_that_is_not_a_dictionary(client, standin_server):
    standin_server.set_answer(
        "browser_list", Answer.reply(200, {"items": [{"id": "a"}, "b"], "total_count": 2})
    )
    with pytest.raises(AttributeError):
        await client.list_browsers()


async def test_list_browsers_refuses_a_limit_it_cannot_compare(client, standin_server):
    standin_server.set_answer("browser_list", Answer.reply(200, {"total_count": 3}))
    with pytest.raises(TypeError):
        await client.list_browsers("20")
    standin_server.set_answer("browser_list", Answer.reply(200, {"total_pages": 1}))
    assert (await client.list_browsers("20"))["total_pages"] == 1


@pytest.mark.parametrize(
    ("os_type", "os_arch", "params", "query"),
    [
        (
            "linux",
            "x64",
            {"os_type": "linux", "os_arch": "x64"},
            {"os_type": ["linux"], "os_arch": ["x64"]},
        ),
        (None, None, None, {}),
        ("", "", None, {}),
        (None, "arm64", {"os_arch": "arm64"}, {"os_arch": ["arm64"]}),
    ],
    ids=["both", "none", "empty", "arch-only"],
)
async def test_get_env_token(client, base_calls, standin_server, os_type, os_arch, params, query):
    result = await client.get_env_token(os_type, os_arch)

    call = base_calls.only()
    assert (call["method"], call["args"], call["kwargs"]) == (
        "_get",
        (ENV_TOKEN,),
        {"params": params},
    )
    [received] = standin_server.browser_resources.received("browser_env_token")
    assert received.query == query
    [issued] = standin_server.browser_resources.env_tokens
    assert list(result.items()) == [
        ("success", True),
        ("token", issued["token"]),
        ("request_id", call["result"]["request_id"]),
        ("expire", 3600),
    ]


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        (
            {
                "success": 1,
                "token": "t",
                "expire": 0,
                "host": "h.example",
                "lib_download_url": "https://dl.example/lib",
                "lib_version": "1.2",
                "error_message": "note",
                "request_id": "r",
                "extra": "dropped",
            },
            [
                ("success", True),
                ("token", "t"),
                ("request_id", "r"),
                ("expire", 0),
                ("host", "h.example"),
                ("lib_download_url", "https://dl.example/lib"),
                ("lib_version", "1.2"),
                ("error_message", "note"),
            ],
        ),
        (
            {"success": False, "token": "   ", "expire": True, "host": ""},
            [("success", False), ("token", "   "), ("request_id", None), ("expire", True)],
        ),
        (
            {"token": "t", "expire": "3600", "lib_version": 2, "error_message": ""},
            [("success", True), ("token", "t"), ("request_id", None)],
        ),
        (
            {"token": "t", "expire": 1.5},
            [("success", True), ("token", "t"), ("request_id", None)],
        ),
    ],
    ids=["every-field", "blank-token-kept", "wrong-types-left-out", "real-expire-left-out"],
)
async def test_env_token_success_form(client, standin_server, answer, expected):
    standin_server.set_answer("browser_env_token", Answer.reply(200, answer))
    assert list((await client.get_env_token()).items()) == expected


@pytest.mark.parametrize("token", [None, "", 42, ["t"]])
async def test_env_token_failure_form(client, standin_server, token):
    answer = {"success": True, "error_message": "server text", "request_id": "r"}
    if token is not None:
        answer["token"] = token
    standin_server.set_answer("browser_env_token", Answer.reply(200, answer))
    assert list((await client.get_env_token("linux")).items()) == [
        ("success", False),
        ("error_message", MISSING_TOKEN),
        ("request_id", "r"),
    ]


async def test_reads_normalize_through_the_instance(client, standin_server):
    known = standin_server.browser_resources.add(name="known")
    client._normalize_browser_item = lambda item: {"seen": item["name"]}
    assert (await client.get_browser(known))["seen"] == "known"
    assert (await client.list_browsers())["items"] == [{"seen": "known"}]
