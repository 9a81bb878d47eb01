"""The daemon's two modules in a host that offers exactly the calls their documented parts give
it, nothing of our stand-in's extras: courier loads and serves a forwarded command, portal loads
and carries out an open, and the two share one request-environment lock of their own."""

from __future__ import annotations

import contextlib
import importlib.machinery
import importlib.util
import os
import sys
import threading
from types import SimpleNamespace

import pytest
from support.daemon import daemon_request
from support.documented_host import documented_enum, host_module, hosted_by, load_extension
from tide_loom_cli.error_codes import PackageErrorCode, cli_error_name
from tide_loom_cli.errors import (
    BrowserLifecycleLockTimeoutError,
    CLIMissingSessionOptionError,
    CommandMissingBrowserIDError,
    TideLoomCLIError,
)
from tide_loom_cli.models import CliResponse, ErrorResponse, StatusResult
from tide_loom_cli.session.actions.portal import OpenParams

COURIER = "tide_loom_cli.command_daemon.courier"
PORTAL = "tide_loom_cli.command_daemon.portal"
SHARED_LOCK = "tide_loom_request_env_lock"
# The host enums with only the members the host contract declares.
CLIErrorCode = documented_enum("tide_loom_cli.error_codes", "CLIErrorCode")
BrowserType = documented_enum("tide_loom_cli.enums", "BrowserType")
OutputFormat = documented_enum("tide_loom_cli.enums", "OutputFormat")
Action = documented_enum("tide_loom_cli.session.actions", "Action")


class Answer(CliResponse):
    command: str


class Recorder:
    """The host calls made, with what each saw of the process environment."""

    def __init__(self) -> None:
        self.calls: list[tuple] = []

    def __call__(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs, os.environ.get("TL_CLIENT")))

    def names(self) -> list[str]:
        return [name for name, *_ in self.calls]


def courier_host(calls: Recorder) -> dict:
    """The dispatcher's documented host names, with commands that answer at once."""

    def command(name):
        def execute(*args, **kwargs):
            calls(name, *args, **kwargs)
            return Answer(command=name)

        return execute

    return {
        "tide_loom_cli.tide_loom_cli_service": {"CliServiceError": type("E", (Exception,), {})},
        "tide_loom_cli.commands.auth": {
            **{
                n: command(n)
                for n in (
                    "execute_auth_clear",
                    "execute_auth_login",
                    "execute_auth_poll",
                    "execute_auth_set",
                )
            },
            "prefixed_error_mapper": lambda prefix: None,
        },  # fmt: skip
        "tide_loom_cli.commands.proxy": {
            "PROXY_API_KEY_COMMANDS": dict.fromkeys(
                [
                    "proxy.buy-request",
                    "proxy.buy-status",
                    "proxy.list",
                    "proxy.regions",
                    "proxy.rename",
                ]
            ),
            **{
                n: command(n)
                for n in (
                    "execute_proxy_buy_request",
                    "execute_proxy_buy_status",
                    "execute_proxy_list",
                    "execute_proxy_regions",
                    "execute_proxy_rename",
                )
            },
            "proxy_api_key_error": lambda command: None,
            "proxy_error_response": lambda message, code: None,
        },  # fmt: skip
        "tide_loom_cli.commands.system": {
            "execute_feedback": command("execute_feedback"),
            "execute_get_skills": command("execute_get_skills"),
            "system_error_response": lambda error, *, error_code: None,
        },
        "tide_loom_cli.error_codes": {
            "CLIErrorCode": CLIErrorCode,
            "PackageErrorCode": PackageErrorCode,
            "cli_error_name": cli_error_name,
        },
        "tide_loom_cli.errors": {"TideLoomCLIError": TideLoomCLIError},
        "tide_loom_cli.models": {"CliResponse": CliResponse, "ErrorResponse": ErrorResponse},
    }


class Opened(CliResponse):
    browser_id: str


STEALTH = SimpleNamespace(
    id="b1", type=BrowserType.STEALTH, name="Work", desc="", mode="normal", proxy_type=0,
    dynamic_proxy="us", custom_proxy=None, static_proxy_id=None,
)  # fmt: skip


def portal_host(calls: Recorder) -> dict:
    """The open handler's documented host names at load, and those its functions import when
    they run, with a session server that answers at once. The browser command module's five
    functions stand in for that module."""

    class Registry:
        def get_browser(self, browser_id):
            calls("get_browser", browser_id)
            return STEALTH if browser_id == STEALTH.id else None

    class SessionRegistry:
        def mark_open_pending(self, **fields):
            calls("mark_open_pending", **fields)

        def mark_open_running(self, **fields):
            calls("mark_open_running", **fields)

        def mark_open_failed(self, **fields):
            calls("mark_open_failed", **fields)

    class Client:
        async def send(self, action, **kwargs):
            calls("send", action, **kwargs)
            if action == "_route_status":
                return SimpleNamespace(ok=True, data={})
            return SimpleNamespace(ok=True, data={"browser_id": kwargs["params"]["browser_id"]})

    async def ensure_browser_server(browser_key, *, session_name, **options):
        calls("ensure_browser_server", browser_key, session_name=session_name, **options)
        return Client()

    async def reconcile_failed_open(*, session_name, browser_key):
        calls("reconcile_failed_open", session_name=session_name, browser_key=browser_key)

    def get_registry():
        calls("_get_registry")
        return Registry()

    def normalize(resp, *, action_str, session, response_model, output_format):
        return response_model.model_validate(resp.data)

    def browser_key(*, browser_type, browser_id, params, session_name):
        return f"{browser_type}:{browser_id}"

    def signature(*, proxy_type, proxy_region, proxy_url, static_proxy_id):
        return SimpleNamespace(as_tuple=lambda: (proxy_type, proxy_region, proxy_url, None))

    command_runner = host_module(
        "tide_loom_cli.command_runner",
        _normalize_ipc_response=normalize,
        _browser_key_from_open_params=browser_key,
    )
    state_store = host_module(
        "tide_loom_cli.command_daemon.session.state_store",
        load_browser_runtime_record=lambda key: None,
        runtime_is_routable=lambda record: True,
        BrowserRuntimeRecord=object,
    )
    return {
        "tide_loom_cli.command_runner": command_runner,
        "tide_loom_cli.command_daemon.downloads": {
            "trigger_package_prefetch_once": lambda: calls("trigger_package_prefetch_once")
        },
        "tide_loom_cli.command_daemon.session.state_store": state_store,
        "tide_loom_cli.command_daemon.session.queries": {
            "_runtime_server_stopped": lambda r: False
        },
        "tide_loom_cli.command_daemon.session.reconcile": {
            "reconcile_failed_open": reconcile_failed_open
        },
        "tide_loom_cli.command_daemon.session.registry": {"SessionRegistry": SessionRegistry},
        "tide_loom_cli.commands.fleet": {
            "_get_registry": get_registry,
            "_quote_command_arg": lambda value: value or '""',
            "_require_api_key": lambda command: calls("_require_api_key", command),
            "_resolve_chrome_direct_profile_directory": lambda browser: None,
            "_sync_stealth_proxy_to_server": lambda browser: calls("push", browser.id),
        },
        "tide_loom_cli.conf": {
            "OPEN_GLOBAL_LOCK_TIMEOUT": 10.0,
            "browser_profile_dir": lambda browser_id: f"/profiles/{browser_id}",
        },
        "tide_loom_cli.conf.env": {"TIDELOOM_SESSION_IDLE_TIMEOUT": "TL_IDLE"},
        "tide_loom_cli.enums": {"BrowserType": BrowserType, "OutputFormat": OutputFormat},
        "tide_loom_cli.error_codes": {
            "CLIErrorCode": CLIErrorCode,
            "cli_error_name": cli_error_name,
        },
        "tide_loom_cli.errors": {
            "TideLoomCLIError": TideLoomCLIError,
            "BrowserLifecycleLockTimeoutError": BrowserLifecycleLockTimeoutError,
            "CLIMissingSessionOptionError": CLIMissingSessionOptionError,
            "CommandMissingBrowserIDError": CommandMissingBrowserIDError,
        },
        "tide_loom_cli.logging_utils": {"log_perf": lambda logger, message, fields: None},
        "tide_loom_cli.models": {
            "CliResponse": CliResponse,
            "ErrorResponse": ErrorResponse,
            "StatusResult": StatusResult,
        },
        "tide_loom_cli.proxy_signature": {"normalize_proxy_signature": signature},
        "tide_loom_cli.session.action_specs": {
            "ACTION_SPECS": {Action.OPEN: SimpleNamespace(timeout=30.0, response=Opened)}
        },
        "tide_loom_cli.session.actions": {"Action": Action},
        "tide_loom_cli.session.actions.portal": {"OpenParams": OpenParams},
        "tide_loom_cli.session.launcher": {
            "SessionNotFoundError": type("SessionNotFoundError", (Exception,), {}),
            "ensure_browser_server": ensure_browser_server,
        },
        "tide_loom_cli.stealth_registry_sync": {
            "get_browser_for_open": lambda registry, browser_id: registry.get_browser(browser_id)
        },
        "tide_loom_cli.registry": {
            "RegistryCustomProxyRequiredError": type("E", (TideLoomCLIError,), {})
        },
    }


@pytest.fixture(autouse=True)
def no_shared_lock_yet(monkeypatch):
    """Each test starts before either module has left its lock in `sys`."""
    monkeypatch.delattr(sys, SHARED_LOCK, raising=False)
    environ, path = dict(os.environ), list(sys.path)
    yield
    os.environ.clear()
    os.environ.update(environ)
    sys.path[:] = path
    with contextlib.suppress(AttributeError):
        delattr(sys, SHARED_LOCK)


def open_request(session="work") -> dict:
    return {
        "globals": {"session": session, "format": "json"},
        "command_params": {"browser_id": "b1", "url": "https://example.org/"},
        "env": {"TL_IDLE": "300"},
    }


def test_courier_loads_and_forwards_a_command():
    calls = Recorder()
    with hosted_by(COURIER, courier_host(calls)) as courier:
        answer = courier.handle_forwarded_command(
            "feedback", daemon_request({"msg": "hello"}, env={"TL_CLIENT": "1"})
        )
        # The command ran alone, under the lock the module made and left for the open handler.
        assert courier._ENV_OVERLAY_LOCK is getattr(sys, SHARED_LOCK)
    assert answer == Answer(command="execute_feedback")
    assert calls.calls == [("execute_feedback", ("hello",), {}, "1")]
    assert "TL_CLIENT" not in os.environ


async def test_portal_loads_and_opens_a_browser():
    calls = Recorder()
    with hosted_by(PORTAL, portal_host(calls)) as portal:
        result = await portal.open_browser(open_request())
    assert result == Opened(browser_id="b1")
    # The push goes through the browser command module where the host offers no manager.
    assert calls.names() == [
        "trigger_package_prefetch_once", "_get_registry", "get_browser", "_require_api_key",
        "_get_registry", "get_browser", "push", "mark_open_pending", "ensure_browser_server",
        "send", "ensure_browser_server", "send", "mark_open_running",
    ]  # fmt: skip
    [pending] = [kwargs for name, _, kwargs, _ in calls.calls if name == "mark_open_pending"]
    assert pending["browser_key"] == "stealth:b1" and pending["session_name"] == "work"


async def test_an_open_of_a_browser_the_registry_lacks_fails_as_the_host_answers():
    calls = Recorder()
    request = open_request()
    request["command_params"]["browser_id"] = "b9"
    with hosted_by(PORTAL, portal_host(calls)) as portal:
        # Without the registry's own not-found error the record is used as it came.
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'type'"):
            await portal.open_browser(request)


def test_the_two_modules_share_one_lock_of_their_own():
    calls = Recorder()
    host = courier_host(calls)
    for name, names in portal_host(calls).items():
        host[name] = {**host[name], **names} if name in host else names
    origin = importlib.util.find_spec(PORTAL).origin
    with hosted_by(COURIER, host) as courier:
        portal = load_extension(PORTAL, origin)
        lock = getattr(sys, SHARED_LOCK)
        assert portal._REQUEST_ENV_LOCK is courier._ENV_OVERLAY_LOCK is lock
        taken_elsewhere: list[bool] = []

        def hold(command, params):
            # While the overlay is on, the open handler's lock is held for another thread.
            attempt = threading.Thread(
                target=lambda: taken_elsewhere.append(lock.acquire(blocking=False))
            )
            attempt.start()
            attempt.join(30)
            return Answer(command=command)

        courier._handle_auth = hold
        courier.handle_forwarded_command("auth.login", daemon_request(env={"TL_CLIENT": "1"}))
        # Free again: the open's parameters are read, and without the command's variables.
        open_params = portal._open_params(open_request(), session_name="work")
    assert taken_elsewhere == [False]
    assert open_params.browser_id == "b1"
    assert calls.calls[0] == ("_get_registry", (), {}, None)


def test_a_nested_forwarded_command_lays_its_overlay_over_the_outer_one():
    calls = Recorder()
    with hosted_by(COURIER, courier_host(calls)) as courier:
        real_handle_auth = courier._handle_auth

        def handle(command, params):
            if command == "auth.login":
                return courier.handle_forwarded_command(
                    "auth.poll", daemon_request(env={"TL_CLIENT": "inner"})
                )
            return real_handle_auth(command, params)

        courier._handle_auth = handle
        answer = courier.handle_forwarded_command(
            "auth.login", daemon_request(env={"TL_CLIENT": "outer"})
        )
    assert answer == Answer(command="execute_auth_poll")
    assert calls.calls == [("execute_auth_poll", (), {}, "inner")]
    assert "TL_CLIENT" not in os.environ
