"""The auth commands: each reaches its host function, and each kind of failure its response;
then the whole sign-in against the stand-in server."""

from __future__ import annotations

import json
import stat

import pytest
from support.daemon import daemon_request
from support.recorders import CallRecorder
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import CLIAuthRequiredError, TideLoomCLIError
from tide_loom_cli.models import ErrorResponse
from tide_loom_kernel.standin.server import Answer

API_KEY_FROM_SERVER = "tl-approved-key-98765"
HOST = ["execute_auth_login", "execute_auth_poll", "execute_auth_set", "execute_auth_clear"]


@pytest.fixture
def host(courier, monkeypatch):
    """The auth host functions and the error mapper, as recorders."""
    fakes = {name: CallRecorder(result=f"{name} result") for name in HOST}
    fakes["mapper"] = CallRecorder(result="mapped")
    fakes["prefixed_error_mapper"] = CallRecorder(result=fakes["mapper"])
    for name, fake in fakes.items():
        if name != "mapper":
            monkeypatch.setattr(courier, name, fake)
    return fakes


def invalid(text: str) -> ErrorResponse:
    code = CLIErrorCode.CLI_INVALID_ARGUMENT
    return ErrorResponse(error=text, error_code=code, error_name=code.name)


@pytest.mark.parametrize(
    "command, function, params, args",
    [("auth.login", "execute_auth_login", "odd", ()),
     ("auth.poll", "execute_auth_poll", None, ()),
     ("auth.set", "execute_auth_set", {"api_key": "k-1"}, ("k-1",)),
     ("auth.set", "execute_auth_set", {"api_key": 12345}, ("12345",)),
     ("auth.clear", "execute_auth_clear", [1], ())],
)  # fmt: skip
def test_each_command_calls_its_host_function(courier, host, command, function, params, args):
    assert courier._handle_auth(command, daemon_request(params)) == f"{function} result"
    assert host[function].calls == [(args, {})]
    assert not any(host[name].calls for name in HOST if name != function)


@pytest.mark.parametrize("params", [{}, {"api_key": None}, {"api_key": ""}, None])
def test_set_without_a_key_is_an_invalid_argument(courier, host, params):
    response = courier._handle_auth("auth.set", daemon_request(params))
    assert response == invalid("Missing parsed command parameter: api_key.")
    assert host["execute_auth_set"].calls == [] and host["prefixed_error_mapper"].calls == []


@pytest.mark.parametrize(
    "command, prefix",
    [("auth.login", "Failed to get login URLs"), ("auth.poll", "Poll failed"),
     ("auth.set", "Failed to save API key"), ("auth.clear", "Failed to remove API key")],
)  # fmt: skip
@pytest.mark.parametrize(
    "error", [RuntimeError("boom"), TideLoomCLIError("own", error_code=1234)], ids=type
)
def test_other_failures_go_through_the_prefixed_mapper(courier, host, command, prefix, error):
    function = HOST[["auth.login", "auth.poll", "auth.set", "auth.clear"].index(command)]
    host[function].error = error
    request = daemon_request({"api_key": "k"})
    assert courier._handle_auth(command, request) == "mapped"
    assert host["prefixed_error_mapper"].calls == [((prefix,), {})]
    assert host["mapper"].calls == [((error,), {})]


def test_a_value_error_of_a_host_function_is_an_invalid_argument(courier, host):
    host["execute_auth_poll"].error = ValueError("no sign-in")
    assert courier._handle_auth("auth.poll", daemon_request()) == invalid("no sign-in")
    assert host["prefixed_error_mapper"].calls == []


def test_a_failing_mapper_and_base_exceptions_pass(courier, host):
    host["execute_auth_login"].error = RuntimeError("boom")
    host["mapper"].error = LookupError("mapper broke")
    with pytest.raises(LookupError, match="mapper broke") as caught:
        courier._handle_auth("auth.login", daemon_request())
    assert isinstance(caught.value.__context__, RuntimeError)
    host["execute_auth_clear"].error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        courier._handle_auth("auth.clear", daemon_request())


def test_a_command_outside_the_four_is_unsupported(courier, host):
    response = courier._handle_auth("auth.whoami", daemon_request())
    code = CLIErrorCode.COMMAND_UNSUPPORTED
    assert response == ErrorResponse(
        error="Unknown auth command: auth.whoami", error_code=code, error_name=code.name
    )
    assert not any(fake.calls for fake in host.values())


# Against the stand-in server, through the dispatcher, as a client sends it.


@pytest.fixture
def signing_in_env(client_env):
    """A client without a key yet."""
    return {key: value for key, value in client_env.items() if key != "TIDE_LOOM_API_KEY"}


def stored_settings(home):
    path = home / "settings.json"
    return json.loads(path.read_text()), stat.S_IMODE(path.stat().st_mode)


def test_sign_in_through_the_browser_stores_the_key_in_the_clients_home(
    courier, keyed_server, signing_in_env, client_home
):
    def forward(command, params=None):
        return courier.handle_forwarded_command(command, daemon_request(params, signing_in_env))

    login = forward("auth.login")
    assert login.login_url.startswith(keyed_server.base_url + "/login/")
    pending = client_home / "pending-login.json"
    assert stat.S_IMODE(pending.stat().st_mode) == 0o600
    assert "poll_token" not in login.model_dump_json()

    assert forward("auth.poll").status == "pending"
    keyed_server.cli_services.approve_login(API_KEY_FROM_SERVER)
    polled = forward("auth.poll")
    assert (polled.status, polled.api_key_hint) == (
        "authenticated",
        "..." + API_KEY_FROM_SERVER[-4:],
    )
    assert API_KEY_FROM_SERVER not in polled.model_dump_json()
    assert stored_settings(client_home) == ({"api_key": API_KEY_FROM_SERVER}, 0o600)
    assert not pending.exists()
    # The daemon's own home was never touched.
    assert not (client_home.parent / "tide-loom-home" / "settings.json").exists()

    response = forward("auth.poll")
    assert response == invalid("No sign-in is in progress. Run auth login first.")


def test_set_and_clear_the_key(courier, signing_in_env, client_home):
    def forward(command, params=None):
        return courier.handle_forwarded_command(command, daemon_request(params, signing_in_env))

    assert forward("auth.set", {"api_key": " tl-set-key-5555 "}).api_key_hint == "...5555"
    assert stored_settings(client_home) == ({"api_key": "tl-set-key-5555"}, 0o600)
    assert forward("auth.set", {"api_key": "two words"}) == invalid(
        "The API key must be one word without blanks. Copy it again and retry."
    )
    assert forward("auth.clear").removed is True
    assert stored_settings(client_home)[0] == {}
    assert forward("auth.clear").removed is False


def test_an_expired_sign_in_is_reported_and_forgotten(
    courier, keyed_server, signing_in_env, client_home
):
    request = daemon_request(env=signing_in_env)
    courier.handle_forwarded_command("auth.login", request)
    keyed_server.cli_services.expire_login()
    assert courier.handle_forwarded_command("auth.poll", request).status == "expired"
    assert not (client_home / "pending-login.json").exists()


@pytest.mark.parametrize(
    "answer, code, text",
    [(Answer.fail(503, "maintenance"), CLIErrorCode.COMMAND_EXECUTION_FAILED,
      "Failed to get login URLs: POST /v2/cli/auth/login: HTTP 503: maintenance"),
     (Answer.refuse(), CLIErrorCode.CLI_AUTH_REQUIRED,
      "Failed to get login URLs: POST /v2/cli/auth/login: HTTP 403: sign-in refused")],
)  # fmt: skip
def test_server_failures_come_back_prefixed(
    courier, keyed_server, signing_in_env, answer, code, text
):
    keyed_server.set_answer("auth_login", answer)
    response = courier.handle_forwarded_command("auth.login", daemon_request(env=signing_in_env))
    assert response == ErrorResponse(error=text, error_code=code, error_name=code.name)


def test_an_unreachable_server_is_reported_with_what_to_check(
    courier, refused_port, signing_in_env
):
    env = {**signing_in_env, "TIDE_LOOM_SERVER_URL": f"http://127.0.0.1:{refused_port}"}
    response = courier.handle_forwarded_command("auth.login", daemon_request(env=env))
    assert response.error_code == CLIErrorCode.COMMAND_EXECUTION_FAILED
    assert response.error.startswith("Failed to get login URLs: POST /v2/cli/auth/login: cannot")
    assert "check TIDE_LOOM_SERVER_URL" in response.error


def test_the_mapper_keeps_a_command_errors_own_code():
    from tide_loom_cli.commands.auth import prefixed_error_mapper

    response = prefixed_error_mapper("Poll failed")(CLIAuthRequiredError("sign in first"))
    assert (response.error, response.error_code, response.error_name) == (
        "Poll failed: sign in first",
        CLIErrorCode.CLI_AUTH_REQUIRED,
        "CLI_AUTH_REQUIRED",
    )
