"""The proxy commands: the API-key gate, the parameters of each command, the failure codes;
then each command against the stand-in server."""

from __future__ import annotations

import pytest
from support.daemon import daemon_request
from support.recorders import CallRecorder
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.models import ErrorResponse

HOST = {
    "proxy.buy-request": "execute_proxy_buy_request",
    "proxy.buy-status": "execute_proxy_buy_status",
    "proxy.list": "execute_proxy_list",
    "proxy.regions": "execute_proxy_regions",
    "proxy.rename": "execute_proxy_rename",
}


@pytest.fixture
def host(courier, monkeypatch):
    """The proxy host functions as recorders; the gate lets every command pass; error
    responses are (message, code) pairs."""
    fakes = {name: CallRecorder(result=f"{name} result") for name in HOST.values()}
    fakes["proxy_api_key_error"] = CallRecorder(result=None)
    fakes["proxy_error_response"] = lambda message, code: (message, code)
    for name, fake in fakes.items():
        monkeypatch.setattr(courier, name, fake)
    return fakes


@pytest.mark.parametrize(
    "command, params, kwargs",
    [("proxy.buy-request", "odd", {}),
     ("proxy.buy-status", {"request_id": "r-1"}, {"request_id": "r-1"}),
     ("proxy.list", None, {"page": 1, "limit": 200}),
     ("proxy.list", {"page": 0, "limit": 0}, {"page": 1, "limit": 200}),
     ("proxy.list", {"page": "3", "limit": 50}, {"page": 3, "limit": 50}),
     ("proxy.list", {"page": -2, "limit": None}, {"page": -2, "limit": 200}),
     ("proxy.regions", None, {}),
     ("proxy.rename", {"proxy_id": 0, "name": "home"}, {"proxy_id": 0, "name": "home"}),
     ("proxy.rename", {"proxy_id": "12", "name": 7}, {"proxy_id": 12, "name": "7"})],
)  # fmt: skip
def test_each_command_calls_its_host_function_with_keywords(courier, host, command, params, kwargs):
    function = HOST[command]
    assert courier._handle_proxy(command, daemon_request(params)) == f"{function} result"
    assert host["proxy_api_key_error"].calls == [((command,), {})]
    assert host[function].calls == [((), kwargs)]


@pytest.mark.parametrize(
    "refusal", ["no key", "", 0, ErrorResponse(error="e", error_code=1, error_name="E")]
)
def test_the_gates_answer_replaces_the_command(courier, host, refusal):
    host["proxy_api_key_error"].result = refusal
    request = daemon_request({"page": "not a number"})
    assert courier._handle_proxy("proxy.list", request) is refusal
    assert host["execute_proxy_list"].calls == []


def test_a_failing_gate_passes(courier, host):
    host["proxy_api_key_error"].error = RuntimeError("gate broke")
    with pytest.raises(RuntimeError, match="gate broke"):
        courier._handle_proxy("proxy.list", daemon_request())


INVALID = CLIErrorCode.CLI_INVALID_ARGUMENT


@pytest.mark.parametrize(
    "command, params, text",
    [("proxy.list", {"page": "x"}, "Invalid value for page: x"),
     ("proxy.list", {"page": 2, "limit": "many"}, "Invalid value for limit: many"),
     ("proxy.rename", {}, "Missing parsed command parameter: proxy_id."),
     ("proxy.rename", {"proxy_id": 5}, "Missing parsed command parameter: name."),
     ("proxy.rename", {"proxy_id": "five", "name": "n"}, "Invalid value for proxy_id: five"),
     ("proxy.buy-status", {"request_id": ""}, "Missing parsed command parameter: request_id.")],
)  # fmt: skip
def test_parameter_errors_are_invalid_arguments(courier, host, command, params, text):
    assert courier._handle_proxy(command, daemon_request(params)) == (text, INVALID)
    assert host[HOST[command]].calls == []


@pytest.mark.parametrize(
    "error, code",
    [(ValueError("bad page"), INVALID),
     (RuntimeError("server down"), CLIErrorCode.COMMAND_EXECUTION_FAILED),
     (TideLoomCLIError("server down", error_code=7777, error_name="OWN"),
      CLIErrorCode.COMMAND_EXECUTION_FAILED)],
    ids=["ValueError", "RuntimeError", "TideLoomCLIError"],
)  # fmt: skip
def test_host_failures_keep_only_their_text(courier, host, error, code):
    host["execute_proxy_regions"].error = error
    assert courier._handle_proxy("proxy.regions", daemon_request()) == (str(error), code)


def test_a_command_outside_the_five_is_unsupported_once_the_gate_passes(courier, host):
    assert courier._handle_proxy("proxy.delete", daemon_request()) == (
        "Unknown proxy command: proxy.delete",
        CLIErrorCode.COMMAND_UNSUPPORTED,
    )
    assert host["proxy_api_key_error"].calls == [(("proxy.delete",), {})]


# Against the stand-in server, through the dispatcher, as a signed-in client sends them.


def forward(courier, env, command, params=None):
    return courier.handle_forwarded_command(command, daemon_request(params, env))


def test_list_shows_the_accounts_proxies_without_their_credentials(
    courier, keyed_server, client_env, api_key
):
    services = keyed_server.cli_services
    first = services.add_proxy("office", region="de", password="p4ss-office")
    services.add_proxy("home", password="p4ss-home")
    listed = forward(courier, client_env, "proxy.list", {"limit": "1"})
    assert (listed.page, listed.limit, listed.total) == (1, 1, 2)
    [item] = listed.proxies
    assert (item.id, item.name, item.region) == (first, "office", "de")
    dumped = listed.model_dump_json()
    assert "p4ss" not in dumped and "user" not in dumped
    [request] = services.received("proxy_list")
    assert request.query == {"page": ["1"], "limit": ["1"]}
    assert request.headers["authorization"] == f"Bearer {api_key}"


def test_rename_buy_and_follow_a_purchase(courier, keyed_server, client_env):
    services = keyed_server.cli_services
    proxy_id = services.add_proxy("old")
    renamed = forward(
        courier, client_env, "proxy.rename", {"proxy_id": str(proxy_id), "name": " new "}
    )
    assert (renamed.id, renamed.name) == (proxy_id, "new")
    assert services.proxy(proxy_id)["name"] == "new"

    bought = forward(courier, client_env, "proxy.buy-request")
    assert bought.status == "pending" and bought.payment_url.endswith(bought.request_id)
    status = forward(courier, client_env, "proxy.buy-status", {"request_id": bought.request_id})
    assert (status.status, status.proxy_id) == ("pending", None)
    new_id = services.fulfil_purchase(bought.request_id)
    status = forward(courier, client_env, "proxy.buy-status", {"request_id": bought.request_id})
    assert (status.status, status.proxy_id) == ("fulfilled", new_id)


def test_regions(courier, keyed_server, client_env):
    regions = forward(courier, client_env, "proxy.regions")
    assert [(r.code, r.name) for r in regions.regions] == [
        ("us", "United States"),
        ("de", "Germany"),
    ]


def test_an_id_cannot_reach_another_resource(courier, keyed_server, client_env):
    response = forward(courier, client_env, "proxy.buy-status", {"request_id": "../../v2/proxy"})
    assert response.error_code == CLIErrorCode.COMMAND_EXECUTION_FAILED
    [request] = keyed_server.cli_services.received("proxy_buy_status")
    assert request.path == "/v2/proxy/buy-request/..%2F..%2Fv2%2Fproxy"


@pytest.mark.parametrize(
    "params, text",
    [({"page": 0, "limit": 500}, "The limit must be from 1 to 200, not 500."),
     ({"page": -1}, "The page must be 1 or more, not -1.")],
)  # fmt: skip
def test_the_host_refuses_bad_paging_as_invalid(courier, keyed_server, client_env, params, text):
    response = forward(courier, client_env, "proxy.list", params)
    assert (response.error, response.error_code) == (text, INVALID)
    assert keyed_server.cli_services.received("proxy_list") == []


def test_without_a_key_the_gate_answers(courier, keyed_server, client_env):
    env = {k: v for k, v in client_env.items() if k != "TIDE_LOOM_API_KEY"}
    response = forward(courier, env, "proxy.rename", {"proxy_id": "x"})
    assert response.error_code == CLIErrorCode.CLI_AUTH_REQUIRED
    assert response.error.startswith('An API key is required for "proxy rename".')
    assert keyed_server.cli_services.received() == []


def test_a_key_the_server_refuses_is_an_execution_failure(courier, keyed_server, client_env):
    env = {**client_env, "TIDE_LOOM_API_KEY": "wrong"}
    response = forward(courier, env, "proxy.regions")
    assert response == ErrorResponse(
        error="GET /v2/proxy/regions: HTTP 401: invalid API key",
        error_code=CLIErrorCode.COMMAND_EXECUTION_FAILED,
        error_name="COMMAND_EXECUTION_FAILED",
    )
    assert "wrong" not in response.model_dump_json()
