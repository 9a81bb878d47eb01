"""The client's calls to the product's service, over real HTTP against the stand-in server."""

from __future__ import annotations

import json
import os
import re
import subprocess

import pytest
import tide_loom_cli.tide_loom_cli_service as service
from support.command_line import console_script
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.models.proxy import ProxyItem
from tide_loom_cli.tide_loom_cli_service import (
    CliServiceClient,
    CliServiceError,
    get_tide_loom_cli_service_client,
    path_segment,
    read_answer,
)
from tide_loom_kernel.config import KernelSettings
from tide_loom_kernel.infrastructure.api.http_client import (
    MAX_ANSWER_BYTES,
    ApiAnswerTooLargeError,
    ApiError,
    ApiRedirectError,
    ApiTransportError,
    BaseHttpClient,
)
from tide_loom_kernel.standin.server import Answer, StandInServer

API_KEY = "tl-service-key-4242"


@pytest.fixture
def server(no_env_settings, monkeypatch):
    with StandInServer(api_key=API_KEY) as running:
        monkeypatch.setenv("TIDE_LOOM_SERVER_URL", running.base_url)
        monkeypatch.setenv("TIDE_LOOM_API_KEY", API_KEY)
        yield running


def test_the_key_goes_out_as_a_bearer_token_and_never_into_the_log(server, caplog):
    caplog.set_level("DEBUG")
    answer = get_tide_loom_cli_service_client().get("/v2/proxy/regions")
    assert [region["code"] for region in answer["items"]] == ["us", "de"]
    [request] = server.cli_services.received("proxy_regions")
    assert request.headers["authorization"] == f"Bearer {API_KEY}"
    assert API_KEY not in caplog.text and "GET /v2/proxy/regions -> 200" in caplog.text
    assert API_KEY not in repr(get_tide_loom_cli_service_client())


@pytest.mark.parametrize(
    "answer, text",
    [(Answer.fail(503, "maintenance"), "GET /v2/skills: HTTP 503: maintenance"),
     (Answer.reply(502, "<p>bad gateway</p>"), "GET /v2/skills: HTTP 502: <p>bad gateway</p>"),
     (Answer.reply(200, "not json"), "GET /v2/skills: the answer is not JSON"),
     (Answer.reply(200, [1, 2]), "GET /v2/skills: the answer is not a JSON object")],
)  # fmt: skip
def test_failed_answers_say_what_went_wrong(server, answer, text):
    server.set_answer("skills", answer)
    with pytest.raises(CliServiceError) as caught:
        get_tide_loom_cli_service_client().get("/v2/skills")
    assert str(caught.value) == text


def test_the_status_of_a_refusal_is_kept(server):
    server.set_answer("proxy_list", Answer.refuse())
    with pytest.raises(CliServiceError) as caught:
        get_tide_loom_cli_service_client().get("/v2/proxy")
    assert caught.value.status_code == 403


def test_an_answer_over_the_bound_is_refused(server, monkeypatch):
    monkeypatch.setattr(service, "MAX_ANSWER_BYTES", 64)
    server.cli_services.regions = [{"code": f"r{n}", "name": "x" * 20} for n in range(10)]
    with pytest.raises(CliServiceError) as caught:
        get_tide_loom_cli_service_client().get("/v2/proxy/regions")
    assert str(caught.value) == (
        "GET /v2/proxy/regions: the server's answer is over 64 bytes; refused"
    )


async def test_a_call_made_while_an_event_loop_runs_blocks_until_its_answer(server):
    # The calls block: here the exchange runs on a loop of its own, not on this one.
    regions = get_tide_loom_cli_service_client().proxy_regions()
    assert [region["code"] for region in regions] == ["us", "de"]


def test_a_server_that_does_not_answer_in_time(server, monkeypatch):
    monkeypatch.setenv("TIDE_LOOM_HTTP_TIMEOUT", "0.2")
    server.set_answer("feedback", Answer.hang())
    with pytest.raises(CliServiceError, match="no answer within 0.2 s; raise TIDE_LOOM_HTTP"):
        get_tide_loom_cli_service_client().post("/v2/feedback", {"message": "m"})


@pytest.mark.parametrize(
    "url, text",
    [(None, "The tide-loom server address is not configured; set TIDE_LOOM_SERVER_URL."),
     ("ftp://x", "The tide-loom service settings are invalid")],
)  # fmt: skip
def test_an_unusable_server_address(no_env_settings, monkeypatch, url, text):
    if url is not None:
        monkeypatch.setenv("TIDE_LOOM_SERVER_URL", url)
    with pytest.raises(CliServiceError, match=text):
        get_tide_loom_cli_service_client()


def test_answers_keep_only_the_declared_fields():
    item = read_answer(ProxyItem, {"id": 1, "name": "n", "password": "secret"}, "GET /x")
    assert "password" not in item.model_dump()
    with pytest.raises(
        CliServiceError, match=r"GET /x: the server's answer is not understood \(id"
    ):
        read_answer(ProxyItem, {"id": "one", "name": "n"}, "GET /x")


@pytest.mark.parametrize("value, segment", [("a/b?c#d", "a%2Fb%3Fc%23d"), (12, "12")])
def test_ids_stay_one_path_segment(value, segment):
    assert path_segment(value) == segment


@pytest.mark.parametrize("value", ["", ".", ".."])
def test_ids_that_name_no_resource_are_refused(value):
    with pytest.raises(ValueError, match="cannot name a resource"):
        path_segment(value)


def test_proxy_regions_are_the_servers_list(server):
    server.cli_services.regions = [{"code": "fr", "name": "France"}]
    client = get_tide_loom_cli_service_client()
    assert client.proxy_regions() == [{"code": "fr", "name": "France"}]
    server.set_answer("proxy_regions", Answer.fail(403, "regions refused"), times=1)
    with pytest.raises(TideLoomCLIError) as refused:
        client.proxy_regions()
    assert refused.value.error_code == CLIErrorCode.CLI_AUTH_REQUIRED


async def test_both_clients_word_an_unreachable_server_alike(no_env_settings, refused_port):
    url = f"http://127.0.0.1:{refused_port}"
    with pytest.raises(CliServiceError) as service_failure:
        CliServiceClient(KernelSettings(server_url=url)).get("/v2/proxy/regions")
    with pytest.raises(ApiTransportError) as kernel_failure:
        await BaseHttpClient({"server_url": url}, environ={})._get("/v2/proxy/regions")
    # The library's own detail, in brackets, differs between its blocking and async clients.
    worded = re.compile(
        rf"GET /v2/proxy/regions: cannot connect to the tide-loom server at {url} \(.+\); "
        r"check TIDE_LOOM_SERVER_URL \(or the stored server_url\) and that the server is "
        r"running\."
    )
    assert worded.fullmatch(str(service_failure.value))
    assert worded.fullmatch(str(kernel_failure.value))


@pytest.mark.parametrize(
    "answer, kernel_error, worded, unreachable",
    [(Answer.drop(), ApiTransportError, " failed: ", True),
     (Answer.truncate(), ApiTransportError, " failed: ", True),
     (Answer.redirect_loop(), ApiRedirectError, ": redirected in a loop, to {url}; check that "
      "server_url is the tide-loom server's address", False),
     (Answer.long_headers(), ApiAnswerTooLargeError,
      ": the server's answer headers are over 102400 bytes; refused", True),
     (Answer.inflating(), ApiAnswerTooLargeError,
      f": the server's answer is over {MAX_ANSWER_BYTES} bytes; refused", True)],
    ids=["drop", "half", "redirect-loop", "long-headers", "inflating"],
)  # fmt: skip
async def test_both_clients_word_a_broken_off_answer_alike(
    server, answer, kernel_error, worded, unreachable
):
    """A server that was reached and broke off its answer is not one that cannot be reached;
    nor is one whose answer no client can use, and each is worded alike by both clients."""
    server.set_answer("proxy_regions", answer)
    with pytest.raises(CliServiceError) as service_failure:
        get_tide_loom_cli_service_client().get("/v2/proxy/regions")
    with pytest.raises(ApiError) as kernel_failure:
        await BaseHttpClient()._get("/v2/proxy/regions")

    assert type(kernel_failure.value) is kernel_error
    assert str(service_failure.value) == str(kernel_failure.value)
    url = server.url("/v2/proxy/regions")
    assert str(service_failure.value).startswith("GET /v2/proxy/regions" + worded.format(url=url))
    assert service_failure.value.unreachable is unreachable


def test_calls_share_the_processes_tls_context(server, tls_contexts_made):
    client = get_tide_loom_cli_service_client()
    for _ in range(3):
        client.get("/v2/proxy/regions")
    assert len(tls_contexts_made) == 1


def test_a_bad_server_address_is_one_line_naming_the_variable():
    env = {**os.environ, "TIDE_LOOM_SERVER_URL": "notaurl", "TIDE_LOOM_API_KEY": API_KEY}
    result = subprocess.run(
        [str(console_script()), "proxy", "regions"],
        capture_output=True, text=True, env=env, timeout=60,
    )  # fmt: skip
    assert result.returncode == 1
    assert json.loads(result.stdout)["error"] == (
        "The tide-loom service settings are invalid: TIDE_LOOM_SERVER_URL: server URL must be "
        "an http(s) URL with a host, got 'notaurl'."
    )
