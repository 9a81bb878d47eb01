"""A browser id is one path segment whatever it holds; an empty id is refused before sending."""

from urllib.parse import quote

import pytest

# Each call that puts an id into the path, named by the stand-in route it reaches.
BY_ID = {
    "browser_update": lambda c, browser_id: c.update_browser(browser_id, name="n"),
    "browser_delete": lambda c, browser_id: c.delete_browser(browser_id),
    "browser_get": lambda c, browser_id: c.get_browser(browser_id),
    "browser_refresh_fingerprint": lambda c, browser_id: c.refresh_fingerprint(browser_id),
}


@pytest.mark.parametrize("browser_id", ["a/b", "../x", "a?limit=1#f", "50%", "a b", "é", 42])
@pytest.mark.parametrize("route", list(BY_ID))
async def test_the_id_stays_one_segment(client, standin_server, route, browser_id):
    text = str(browser_id)
    standin_server.browser_resources.add(name="odd", browser_id=text)
    await BY_ID[route](client, browser_id)

    [received] = standin_server.browser_resources.received()
    assert received.route == route
    assert received.browser_id == text
    assert received.path.startswith(f"/v2/browser/{quote(text, safe='')}")
    assert received.query == {}


@pytest.mark.parametrize("browser_id", ["", None])
@pytest.mark.parametrize("route", list(BY_ID))
async def test_an_empty_id_is_refused_before_sending(client, standin_server, route, browser_id):
    with pytest.raises(ValueError, match="browser_id must be the non-empty id"):
        await BY_ID[route](client, browser_id)
    assert standin_server.requests == []


@pytest.mark.parametrize("route", list(BY_ID))
async def test_the_env_token_id_is_refused_before_sending(client, standin_server, route):
    # The environment-token resource sits where a browser id goes.
    with pytest.raises(ValueError, match="names the server's environment-token resource"):
        await BY_ID[route](client, "env-token")
    assert standin_server.requests == []


@pytest.mark.parametrize("browser_id", [".", ".."])
async def test_a_dot_id_is_refused_before_sending(client, standin_server, browser_id):
    with pytest.raises(ValueError, match="'.' or '..' segment"):
        await client.get_browser(browser_id)
    assert standin_server.requests == []
