"""The stealth extraction command: its typed parameters, the URL check, the login callback
handed to the host, and an extraction against the stand-in server."""

from __future__ import annotations

import dataclasses
import os
import stat
import sys
import types

import pytest
from support.daemon import daemon_request
from support.recorders import CallRecorder
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.models import ErrorResponse
from tide_loom_kernel.standin.cli_services import Page

EXTRACT_MODULE = "tide_loom_cli.commands.stealth_extract"
FIELDS = ["url", "content_type", "custom_proxy", "static_proxy", "dynamic_proxy", "timeout",
          "render_wait", "output"]  # fmt: skip


def invalid(text: str) -> ErrorResponse:
    code = CLIErrorCode.CLI_INVALID_ARGUMENT
    return ErrorResponse(error=text, error_code=code, error_name=code.name)


def test_args_are_a_real_frozen_dataclass(courier):
    args_type = courier._StealthExtractArgs
    assert dataclasses.is_dataclass(args_type) and args_type.__bases__ == (object,)
    fields = dataclasses.fields(args_type)
    assert [f.name for f in fields] == FIELDS
    assert [f.type for f in fields] == ["str", "str", "str | None", "int | None", "str | None",
                                        "int", "int", "str | None"]  # fmt: skip
    defaults = [f.default for f in fields]
    assert defaults[0] is dataclasses.MISSING
    assert defaults[1:] == ["markdown", None, None, None, 30, 0, None]
    first, second = args_type("https://a"), args_type(url="https://a", timeout=30)
    assert first == second and hash(first) == hash(second)
    assert first != args_type("https://a", render_wait=1)
    assert {first, second} == {first}
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.url = "https://b"
    assert args_type.__module__ == "tide_loom_cli.command_daemon.courier"
    assert args_type.__qualname__ == "_StealthExtractArgs"


# Parsing.


def parsed(courier, params):
    return courier._parse_stealth_extract_params(daemon_request(params))


@pytest.mark.parametrize("params", [None, "url=x", [("url", "x")], {}])
def test_missing_parameters(courier, params):
    assert parsed(courier, params) == invalid(
        "Missing parsed command parameters for stealth-extract."
    )


@pytest.mark.parametrize(
    "params, fields",
    [({"url": None}, {"url": ""}),
     ({"url": 5}, {"url": "5"}),
     ({"url": "u", "content_type": "HTML"}, {"content_type": "html"}),
     ({"url": "u", "content_type": ""}, {"content_type": "markdown"}),
     ({"url": "u", "timeout": 0}, {"timeout": 30}),
     ({"url": "u", "timeout": "0"}, {"timeout": 0}),
     ({"url": "u", "timeout": 12.9, "render_wait": " 3 "}, {"timeout": 12, "render_wait": 3}),
     ({"url": "u", "static_proxy": 0}, {"static_proxy": 0}),
     ({"url": "u", "static_proxy": "17"}, {"static_proxy": 17}),
     ({"url": "u", "custom_proxy": "", "dynamic_proxy": 4, "output": ""},
      {"custom_proxy": "", "dynamic_proxy": "4", "output": ""}),
     ({"url": "u", "render_wait": True}, {"render_wait": 1})],
)  # fmt: skip
def test_fields_and_their_conversions(courier, params, fields):
    expected = {"url": "u", "content_type": "markdown", "custom_proxy": None,
                "static_proxy": None, "dynamic_proxy": None, "timeout": 30, "render_wait": 0,
                "output": None, **fields}  # fmt: skip
    assert parsed(courier, params) == courier._StealthExtractArgs(**expected)


@pytest.mark.parametrize(
    "params, text",
    [({"url": "u", "static_proxy": ""}, "invalid literal for int() with base 10: ''"),
     ({"url": "u", "timeout": "soon"}, "invalid literal for int() with base 10: 'soon'"),
     ({"url": "u", "render_wait": [1]},
      "int() argument must be a string, a bytes-like object or a real number, not 'list'"),
     ({"url": "u", "static_proxy": "x", "timeout": "y"},
      "invalid literal for int() with base 10: 'x'")],
)  # fmt: skip
def test_the_first_bad_field_gives_the_message(courier, params, text):
    assert parsed(courier, params) == invalid(text)


def test_other_parse_failures_pass(courier):
    with pytest.raises(OverflowError):
        parsed(courier, {"url": "u", "timeout": float("inf")})


# Dispatch.


@pytest.fixture
def host(monkeypatch):
    """The extraction module as recorders: the URL check gives the URL back normalised."""
    module = types.ModuleType(EXTRACT_MODULE)
    module._validate_url = CallRecorder(result="https://checked.example/")
    module.execute_stealth_extract = CallRecorder(result="extracted")
    monkeypatch.setitem(sys.modules, EXTRACT_MODULE, module)
    return module


def test_the_checked_url_and_the_fields_go_to_the_host(courier, host):
    params = {"url": "checked.example", "custom_proxy": "socks5://h:1", "static_proxy": "3",
              "dynamic_proxy": "us", "timeout": "20", "render_wait": 2, "output": "/tmp/o.md",
              "content_type": "Text"}  # fmt: skip
    assert courier._handle_stealth_extract(daemon_request(params)) == "extracted"
    assert host._validate_url.calls == [(("checked.example",), {})]
    [(args, kwargs)] = host.execute_stealth_extract.calls
    assert args == ()
    assert list(kwargs) == ["url", "content_type", "proxy", "static_proxy", "dynamic_proxy",
                            "timeout", "render_wait", "output", "require_auth"]  # fmt: skip
    assert kwargs == {
        "url": "https://checked.example/", "content_type": "text", "proxy": "socks5://h:1",
        "static_proxy": 3, "dynamic_proxy": "us", "timeout": 20, "render_wait": 2,
        "output": "/tmp/o.md", "require_auth": courier._require_stealth_extract_auth,
    }  # fmt: skip


def test_bad_parameters_and_rejected_urls_stop_before_the_host(courier, host):
    assert courier._handle_stealth_extract(daemon_request({})) == invalid(
        "Missing parsed command parameters for stealth-extract."
    )
    host._validate_url.error = ValueError("not a web address")
    assert courier._handle_stealth_extract(daemon_request({"url": "x"})) == invalid(
        "not a web address"
    )
    assert host.execute_stealth_extract.calls == []


def test_extraction_failures_pass_to_the_daemon(courier, host):
    host.execute_stealth_extract.error = RuntimeError("browser crashed")
    with pytest.raises(RuntimeError, match="browser crashed"):
        courier._handle_stealth_extract(daemon_request({"url": "x"}))


def test_the_host_module_is_imported_before_parsing(courier, monkeypatch):
    monkeypatch.setitem(sys.modules, EXTRACT_MODULE, None)
    with pytest.raises(ImportError):
        courier._handle_stealth_extract(daemon_request({}))


# The login callback.


def test_a_stored_key_is_enough(courier, monkeypatch):
    from tide_loom_cli.conf.settings import save_api_key

    save_api_key("stored-key")
    monkeypatch.setenv("TIDE_LOOM_API_KEY", "env-key")
    assert courier._require_stealth_extract_auth() is None
    from tide_loom_cli.conf.settings import get_settings

    assert get_settings().api_key == "stored-key"


def test_a_key_in_the_environment_is_stored_owner_only(courier, monkeypatch, tide_loom_home):
    monkeypatch.setenv("TIDE_LOOM_API_KEY", "env-key-123")
    assert courier._require_stealth_extract_auth() is None
    settings = tide_loom_home / "settings.json"
    assert "env-key-123" in settings.read_text()
    assert stat.S_IMODE(settings.stat().st_mode) == 0o600


def test_a_key_that_cannot_be_stored_still_counts(courier, monkeypatch):
    import tide_loom_cli.conf.auth as auth

    monkeypatch.setattr(auth, "save_api_key", CallRecorder(error=PermissionError("read-only")))
    monkeypatch.setenv("TIDE_LOOM_API_KEY", "env-key")
    assert courier._require_stealth_extract_auth() is None
    monkeypatch.setattr(auth, "save_api_key", CallRecorder(error=RuntimeError("broken")))
    with pytest.raises(RuntimeError, match="broken"):
        courier._require_stealth_extract_auth()


@pytest.mark.parametrize("env_key", [None, ""])
def test_no_key_anywhere_asks_for_one(courier, monkeypatch, env_key):
    if env_key is not None:
        monkeypatch.setenv("TIDE_LOOM_API_KEY", env_key)
    code = CLIErrorCode.CLI_AUTH_REQUIRED
    assert courier._require_stealth_extract_auth() == ErrorResponse(
        error='An API key is required for "stealth-extract". Set the TIDE_LOOM_API_KEY '
        "environment variable to your tide-loom API key and run the command again.",
        error_code=code,
        error_name="CLI_AUTH_REQUIRED",
    )


# Against the stand-in server, through the dispatcher.


def forward(courier, env, params):
    return courier.handle_forwarded_command("stealth-extract", daemon_request(params, env))


def test_extraction_returns_the_page(courier, keyed_server, client_env, client_home):
    keyed_server.cli_services.pages["https://example.com/a"] = Page(
        content="# A\n\nbody", title="A", final_url="https://example.com/a?x=1"
    )
    result = forward(courier, client_env, {"url": " example.com/a ", "render_wait": "1"})
    assert (result.url, result.final_url, result.title) == (
        "https://example.com/a",
        "https://example.com/a?x=1",
        "A",
    )
    assert (result.content, result.length, result.output) == ("# A\n\nbody", 9, None)
    [request] = keyed_server.cli_services.received("extract")
    assert request.body == {"url": "https://example.com/a", "content_type": "markdown",
                            "timeout": 30, "render_wait": 1, "proxy_type": 2}  # fmt: skip
    # The environment's key was adopted by the callback, in the client's own home.
    assert "TIDE_LOOM_API_KEY" not in os.environ
    assert "tl-test-key" in (client_home / "settings.json").read_text()


def test_a_custom_proxy_travels_as_its_parts_and_the_output_is_written(
    courier, keyed_server, client_env, tmp_path
):
    output = tmp_path / "out" / "page.html"
    params = {
        "url": "https://example.org/",
        "content_type": "html",
        "custom_proxy": "socks5://alice:s3cret@10.0.0.2:1080",
        "output": str(output),
    }
    result = forward(courier, client_env, params)
    assert (result.content, result.output) == (None, str(output))
    assert output.read_text().startswith("<html>") and result.length == len(output.read_text())
    [request] = keyed_server.cli_services.received("extract")
    assert request.body["proxy_type"] == 1
    assert (request.body["proxy_host"], request.body["proxy_port"]) == ("10.0.0.2", 1080)
    assert "socks5://" not in str(request.body)


@pytest.mark.parametrize(
    "params, text",
    [({"url": "ftp://example.com/"},
      "Cannot extract ftp://example.com/: use an http:// or https:// address with a host."),
     ({"url": "https://e.com", "content_type": "pdf"},
      "The content type must be one of markdown, html, text."),
     ({"url": "https://e.com", "output": "relative.md"},
      "The output file must be given as an absolute path."),
     ({"url": "https://e.com", "static_proxy": 3, "dynamic_proxy": "us"},
      "Choose one proxy: a custom proxy, a static proxy or a dynamic region.")],
)  # fmt: skip
def test_the_host_refuses_unusable_requests(courier, keyed_server, client_env, params, text):
    assert forward(courier, client_env, params) == invalid(text)
    assert keyed_server.cli_services.received("extract") == []


def test_without_a_key_the_callback_answers(courier, keyed_server, client_env):
    env = {k: v for k, v in client_env.items() if k != "TIDE_LOOM_API_KEY"}
    response = forward(courier, env, {"url": "https://example.com/"})
    assert response.error_code == CLIErrorCode.CLI_AUTH_REQUIRED
    assert keyed_server.cli_services.received("extract") == []
