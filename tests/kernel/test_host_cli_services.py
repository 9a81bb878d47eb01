"""The stand-in server's services for the command-line client: which routes want the key, what
they record, and how they refuse."""

from __future__ import annotations

from collections.abc import Iterator

import httpx
import pytest
from tide_loom_kernel.standin.cli_services import CLI_SERVICE_REFUSALS, CLI_SERVICE_ROUTES
from tide_loom_kernel.standin.server import Answer, StandInServer

pytestmark = pytest.mark.usefixtures("no_env_settings")

API_KEY = "tl-services-key-1"


@pytest.fixture
def server() -> Iterator[StandInServer]:
    with StandInServer(api_key=API_KEY) as running:
        yield running


def call(server, method, path, body=None, key=None, **params):
    headers = {"Authorization": f"Bearer {key}"} if key else {}
    return httpx.request(
        method, server.url(path), json=body, params=params or None, headers=headers, trust_env=False
    )


def test_signing_in_needs_no_key_and_hands_the_key_over_once(server):
    started = call(server, "POST", "/v2/cli/auth/login", {})
    token = started.json()["poll_token"]
    assert started.status_code == 200 and started.json()["login_url"].startswith(server.base_url)
    poll = {"poll_token": token}
    assert call(server, "POST", "/v2/cli/auth/login/poll", poll).json()["status"] == "pending"
    server.cli_services.approve_login("new-key", token)
    approved = call(server, "POST", "/v2/cli/auth/login/poll", poll).json()
    assert (approved["status"], approved["api_key"]) == ("approved", "new-key")
    assert call(server, "POST", "/v2/cli/auth/login/poll", poll).status_code == 404


# One request per route, as the client makes it.
ROUTE_CALLS = {
    "auth_login": ("POST", "/v2/cli/auth/login"),
    "auth_poll": ("POST", "/v2/cli/auth/login/poll"),
    "proxy_list": ("GET", "/v2/proxy"),
    "proxy_regions": ("GET", "/v2/proxy/regions"),
    "proxy_rename": ("PUT", "/v2/proxy/1"),
    "proxy_buy_request": ("POST", "/v2/proxy/buy-request"),
    "proxy_buy_status": ("GET", "/v2/proxy/buy-request/b"),
    "feedback": ("POST", "/v2/feedback"),
    "report_log": ("POST", "/v2/logs"),
    "skills": ("GET", "/v2/skills"),
    "extract": ("POST", "/v2/extract"),
}


def test_every_route_has_its_call():
    assert set(ROUTE_CALLS) == set(CLI_SERVICE_ROUTES)


@pytest.mark.parametrize("route", sorted(set(ROUTE_CALLS) - {"auth_login", "auth_poll"}))
def test_every_other_route_wants_the_key(server, route):
    assert call(server, *ROUTE_CALLS[route], {}).status_code == 401
    assert call(server, *ROUTE_CALLS[route], {}, key=API_KEY).status_code in (200, 404, 422)


@pytest.mark.parametrize("route", CLI_SERVICE_ROUTES)
def test_each_route_can_be_refused(server, route):
    server.set_answer(route, Answer.refuse())
    answer = call(server, *ROUTE_CALLS[route], {}, key=API_KEY)
    status, message = CLI_SERVICE_REFUSALS[route]
    assert (answer.status_code, answer.json()["error_message"]) == (status, message)
    [received] = server.cli_services.received(route)
    assert received.path == ROUTE_CALLS[route][1]


def test_bad_requests_are_refused_without_echoing_their_values(server):
    answer = call(server, "POST", "/v2/feedback", {"message": ["secret-text"]}, key=API_KEY)
    assert answer.status_code == 422 and "secret-text" not in answer.text
    answer = call(server, "POST", "/v2/extract", {"url": "u", "content_type": "pdf"}, key=API_KEY)
    assert answer.status_code == 422
    with pytest.raises(ValueError, match="unknown client service route"):
        server.cli_services.received("nope")
