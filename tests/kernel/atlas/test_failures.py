"""Whatever the base client raises reaches the caller of every operation unchanged: the server's
error answer, an answer that is not JSON, no answer in time, and a refused connection."""

import pytest
from tide_loom_kernel.infrastructure.api.http_client import (
    ApiHTTPError,
    ApiResponseError,
    ApiTimeoutError,
    ApiTransportError,
    ApiUnreadableAnswerError,
)
from tide_loom_kernel.standin.browser_resources import BROWSER_REFUSALS
from tide_loom_kernel.standin.server import Answer

# One call per operation, named by the stand-in route it reaches.
OPERATIONS = {
    "browser_create": lambda c: c.create_browser("n", proxy="px:1080", proxy_type=1),
    "browser_update": lambda c: c.update_browser("b-1", name="renamed"),
    "browser_delete": lambda c: c.delete_browser("b-1"),
    "browser_get": lambda c: c.get_browser("b-1"),
    "browser_list": lambda c: c.list_browsers(),
    "browser_refresh_fingerprint": lambda c: c.refresh_fingerprint("b-1"),
    "browser_env_token": lambda c: c.get_env_token("linux", "x64"),
}
ROUTES = list(OPERATIONS)


async def _raised(client, route, calls):
    """What the operation raised, checked to be the very exception the base client raised."""
    with pytest.raises(Exception) as caught:
        await OPERATIONS[route](client)
    assert caught.value is calls.only()["error"]
    return caught.value


@pytest.mark.parametrize("route", ROUTES)
async def test_the_servers_error_answer(client, base_calls, standin_server, route):
    standin_server.set_answer(route, Answer.refuse(), times=1)
    error = await _raised(client, route, base_calls)
    assert type(error) is ApiHTTPError
    assert (error.status_code, error.message) == BROWSER_REFUSALS[route]
    assert [r.route for r in standin_server.browser_resources.received()] == [route]


@pytest.mark.parametrize("route", ROUTES)
async def test_an_answer_that_is_not_json(client, base_calls, standin_server, route):
    standin_server.set_answer(route, Answer.reply(200, "<html>maintenance</html>"), times=1)
    error = await _raised(client, route, base_calls)
    assert type(error) is ApiUnreadableAnswerError and "answer is not JSON" in str(error)
    # A success whose answer is lost: a response error, and an exchange broken off.
    assert isinstance(error, ApiResponseError) and isinstance(error, ApiTransportError)


@pytest.mark.parametrize("route", ROUTES)
async def test_no_answer_in_time(client_for, spy_base, standin_server, route):
    client = client_for(http_timeout=0.2)
    calls = spy_base(client)
    standin_server.set_answer(route, Answer.hang(), times=1)
    error = await _raised(client, route, calls)
    assert type(error) is ApiTimeoutError and "no answer within 0.2 s" in str(error)


@pytest.mark.parametrize("route", ROUTES)
async def test_a_refused_connection(client_for, spy_base, refused_port, route):
    client = client_for(server_url=f"http://127.0.0.1:{refused_port}")
    calls = spy_base(client)
    error = await _raised(client, route, calls)
    assert type(error) is ApiTransportError and "cannot connect to" in str(error)
