"""The host's HTTP clients over real HTTP: one TLS context per process whatever the loop or
thread, the bounded wait of the server's browser listing, and settings errors in one line."""

from __future__ import annotations

import asyncio
import sys
import threading

import httpx
import pytest
from tide_loom_kernel.config import KernelSettings
from tide_loom_kernel.infrastructure.api import tls
from tide_loom_kernel.infrastructure.api.browser_api import BrowserApiClient
from tide_loom_kernel.infrastructure.api.http_client import ApiTimeoutError
from tide_loom_kernel.standin.server import Answer, StandInServer

pytestmark = pytest.mark.usefixtures("no_env_settings")

API_KEY = "tl-sharing-key"


def test_requests_on_many_threads_and_loops_share_one_tls_context(tls_contexts_made):
    with StandInServer(api_key=API_KEY) as server:
        client = BrowserApiClient(server.kernel_api_config(), environ={})
        answers: list[dict] = []

        def list_twice() -> None:
            for _ in range(2):  # each run is a loop of its own
                answers.append(asyncio.run(client.list_browsers()))

        workers = [threading.Thread(target=list_twice) for _ in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(timeout=60)
    assert len(answers) == 8 and all(answer["items"] == [] for answer in answers)
    assert len(tls_contexts_made) == 1


def test_a_changed_certificate_setting_gets_a_context_of_its_own(tls_contexts_made, monkeypatch):
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    default = tls.shared_tls_context()
    monkeypatch.setenv("SSL_CERT_DIR", "/nonexistent-certificates")
    assert tls.shared_tls_context() is not default
    assert tls.shared_tls_context(trust_env=False) is not default
    assert tls.shared_tls_context() is tls.shared_tls_context()


async def test_the_browser_listing_waits_its_own_bound_not_the_full_timeout():
    with StandInServer(api_key=API_KEY) as server:
        server.set_answer("browser_list", Answer.hang(), times=1)
        config = {**server.kernel_api_config(), "listing_timeout": 0.3, "http_timeout": 600}
        with pytest.raises(ApiTimeoutError) as caught:
            await BrowserApiClient(config, environ={}).list_browsers()
    assert str(caught.value) == (
        "GET /v2/browser: no answer within 0.3 s; raise TIDE_LOOM_LISTING_TIMEOUT "
        "if the server is slow"
    )
    assert isinstance(caught.value.__cause__, (httpx.TimeoutException, TimeoutError))


@pytest.mark.parametrize(
    "config, environ, message",
    [
        ({}, {"TIDE_LOOM_SERVER_URL": "notaurl"},
         "TIDE_LOOM_SERVER_URL: server URL must be an http(s) URL with a host, got 'notaurl'."),
        ({"server_url": "ftp://x"}, {},
         'the setting "server_url": server URL must be an http(s) URL with a host, '
         "got 'ftp://x'."),
        ({}, {"TIDE_LOOM_LISTING_TIMEOUT": "-1"},
         "TIDE_LOOM_LISTING_TIMEOUT: must be a positive number of seconds."),
        ({"http_timeout": "soon"}, {},
         'the setting "http_timeout": Input should be a valid number, unable to parse string '
         "as a number."),
    ],
)  # fmt: skip
def test_an_unusable_setting_is_one_line_naming_it(config, environ, message):
    with pytest.raises(ValueError) as caught:
        KernelSettings.from_config(config, environ=environ)
    assert str(caught.value) == message


class _ImportSearches:
    """A finder first on the import path that notes every module the import system searches
    for (found in no cache) and leaves the search to the finders after it."""

    def __init__(self) -> None:
        self.names: list[str] = []

    def find_spec(self, name, path=None, target=None):
        self.names.append(name)
        return None


async def test_a_request_searches_the_import_path_for_nothing(monkeypatch):
    """The HTTP library asks for its async-library probe at every lock of every request; with
    the probe missing each ask is a failed search of the whole import path."""
    with StandInServer(api_key=API_KEY) as server:
        client = BrowserApiClient(server.kernel_api_config(), environ={})
        await client.list_browsers()  # what a first request loads, it loads once
        searches = _ImportSearches()
        monkeypatch.setattr(sys, "meta_path", [searches, *sys.meta_path])
        for _ in range(2):
            await client.list_browsers()
    assert searches.names == []
