"""The CLI service client against the stand-in server: the proxy regions, and its failures."""

from __future__ import annotations

import pytest
from tide_loom_cli.conf.auth import is_unauthorized_error
from tide_loom_cli.conf.region_cache import get_regions
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.tide_loom_cli_service import (
    PROXY_REGIONS_PATH,
    CliServiceError,
    get_tide_loom_cli_service_client,
)
from tide_loom_kernel.standin.proxy_regions import DEFAULT_REGIONS
from tide_loom_kernel.standin.proxy_regions import PROXY_REGIONS_PATH as SERVED_PATH
from tide_loom_kernel.standin.server import Answer, StandInServer


@pytest.fixture
def server(no_env_settings, monkeypatch):
    with StandInServer(api_key="key-1") as server:
        monkeypatch.setenv("TIDE_LOOM_SERVER_URL", server.base_url)
        monkeypatch.setenv("TIDE_LOOM_API_KEY", "key-1")
        yield server


def test_regions_come_from_the_server(server):
    assert PROXY_REGIONS_PATH == SERVED_PATH
    assert get_tide_loom_cli_service_client().proxy_regions() == list(DEFAULT_REGIONS)


async def test_the_client_works_inside_a_running_event_loop(server):
    assert get_tide_loom_cli_service_client().proxy_regions() == list(DEFAULT_REGIONS)


@pytest.mark.parametrize(
    "answer, says",
    [
        (Answer.refuse(), "proxy regions refused"),
        (Answer.fail(503, "maintenance"), "maintenance"),
        (Answer.reply(200, {"success": True, "items": "us"}), "no list of regions"),
        (Answer.reply(200, ["us"]), "not a JSON object"),
    ],
)
def test_failures_are_service_errors(server, answer, says):
    server.set_answer("proxy_regions", answer)
    with pytest.raises(CliServiceError, match=says) as failed:
        get_tide_loom_cli_service_client().proxy_regions()
    assert isinstance(failed.value, TideLoomCLIError)


def test_a_rejected_key_reads_as_unauthorized(server, monkeypatch):
    monkeypatch.setenv("TIDE_LOOM_API_KEY", "wrong")
    with pytest.raises(CliServiceError) as failed:
        get_tide_loom_cli_service_client().proxy_regions()
    assert is_unauthorized_error(failed.value.message)
    assert "wrong" not in failed.value.message


def test_no_server_configured(no_env_settings):
    with pytest.raises(CliServiceError, match="not configured"):
        get_tide_loom_cli_service_client().proxy_regions()


def test_the_region_cache_spares_the_server(server):
    client = get_tide_loom_cli_service_client()
    assert get_regions(client) == get_regions(client) == list(DEFAULT_REGIONS)
    assert server.proxy_regions.requests == 1
