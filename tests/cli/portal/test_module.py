"""The open handler module as the daemon sees it after import: its names in order, signatures,
text annotations, defaults and coroutine markers, its globals, and a load that fails on a
missing host name."""

from __future__ import annotations

import asyncio
import importlib
import importlib.machinery
import inspect
import logging
import subprocess
import sys
import time
import types
import typing

import pytest

MODULE = "tide_loom_cli.command_daemon.portal"
SIGNATURE = "tuple[int | None, str | None, str | None, int | None]"

# name -> (signature text, is a coroutine function)
FUNCTIONS = {
    "_elapsed_ms": ("(start: 'float') -> 'float'", False),
    "_log_perf": ("(stage: 'str', start: 'float', **extra: 'object') -> 'None'", False),
    "open_browser": ("(params: 'dict') -> 'CliResponse'", True),
    "_trigger_package_prefetch_for_open": ("() -> 'None'", False),
    "_open_command_semaphore": ("() -> 'asyncio.Semaphore'", False),
    "_open_browser_locked": ("(params: 'dict') -> 'CliResponse'", True),
    "_session_open_lock": ("(session_name: 'str') -> 'asyncio.Lock'", False),
    "_browser_lifecycle_lock": ("(browser_key: 'str') -> 'asyncio.Lock'", False),
    "_acquire_browser_lifecycle_lock": ("(browser_key: 'str') -> 'asyncio.Lock'", True),
    "_release_browser_lifecycle_lock": ("(lock: 'asyncio.Lock') -> 'None'", False),
    "_target_session": ("(params: 'dict') -> 'str'", False),
    "_intent": ("(params: 'dict') -> 'str | None'", False),
    "_output_format": ("(params: 'dict') -> 'OutputFormat'", False),
    "_open_params": ("(params: 'dict', *, session_name: 'str') -> 'OpenParams'", False),
    "_command_params": ("(params: 'dict') -> 'dict'", False),
    "_request_idle_timeout_override": ("(params: 'dict') -> 'int | None'", False),
    "_request_session_limit_override": ("(params: 'dict') -> 'int | None'", False),
    "_sync_stealth_proxy_if_needed": ("(open_params: 'OpenParams') -> 'None'", True),
    "_browser_key": ("(open_params: 'OpenParams', *, session_name: 'str') -> 'str'", False),
    "_should_force_fresh_browser_reuse_policy": (
        "(*, browser_key: 'str', open_params: 'OpenParams') -> 'bool'", False
    ),
    "_runtime_proxy_signature": (
        f"(runtime: 'state_store.BrowserRuntimeRecord') -> '{SIGNATURE}'", False
    ),
    "_open_params_proxy_signature": (f"(open_params: 'OpenParams') -> '{SIGNATURE}'", False),
    "_retry_open_with_fresh_after_communication_failure": (
        "(*, params: 'dict', open_params: 'OpenParams | None', error: 'str', "
        "browser_key: 'str | None' = None, session_name: 'str' = '') -> 'CliResponse | None'",
        True,
    ),
    "_record_open_failed": (
        "(*, registry: 'SessionRegistry | None', session_name: 'str', "
        "browser_key: 'str | None', open_params: 'OpenParams | None', error: 'str') -> 'None'",
        False,
    ),
    "_send_open_ipc": (
        "(*, session_name: 'str', browser_key: 'str', params: 'dict', intent: 'str | None', "
        "meta: 'dict[str, Any]', timeout: 'float | None', "
        "request_env: 'dict[str, str] | None' = None)",
        True,
    ),
    "_server_env": ("(params: 'dict') -> 'dict[str, str]'", False),
    "_open_status_if_available": ("(*, browser_key: 'str', session_name: 'str')", True),
}  # fmt: skip

IMPORTED = {
    "asyncio", "logging", "time", "Any", "command_runner", "trigger_package_prefetch_once",
    "state_store", "_runtime_server_stopped", "reconcile_failed_open", "SessionRegistry",
    "_normalize_ipc_response", "_get_registry", "_quote_command_arg", "_require_api_key",
    "_resolve_chrome_direct_profile_directory", "_sync_stealth_proxy_to_server",
    "OPEN_GLOBAL_LOCK_TIMEOUT", "browser_profile_dir", "TIDELOOM_SESSION_IDLE_TIMEOUT",
    "BrowserType", "OutputFormat", "CLIErrorCode", "cli_error_name", "TideLoomCLIError",
    "BrowserLifecycleLockTimeoutError", "CLIMissingSessionOptionError",
    "CommandMissingBrowserIDError", "log_perf", "CliResponse", "ErrorResponse",
    "normalize_proxy_signature", "ACTION_SPECS", "Action", "OpenParams",
    "SessionNotFoundError", "ensure_browser_server",
}  # fmt: skip
GLOBALS = [
    "logger",
    "_MAX_CONCURRENT_OPEN_COMMANDS",
    "_OPEN_COMMAND_SEMAPHORE",
    "_OPEN_COMMAND_SEMAPHORE_LOOP",
    "_SESSION_OPEN_LOCKS",
    "_BROWSER_LIFECYCLE_LOCKS",
    "_LOOP_LOCK_TABLES",  # the two tables of each event loop
    "_REQUEST_ENV_LOCK",  # the host's, or the one the daemon's modules share
    "_HOST_EXTRAS",  # host names beyond its documented calls, looked up once
    "_background_tasks",  # the reconciliations of cancelled opens
]


@pytest.fixture
def fresh_load():
    """The module loaded anew by the test; the loaded one is put back afterwards."""
    saved = sys.modules.pop(MODULE)
    yield
    sys.modules[MODULE] = saved


def test_module_is_the_built_extension():
    portal = importlib.import_module(MODULE)
    assert portal.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert portal.__name__ == MODULE
    assert portal.__doc__ is None


def test_loading_the_module_loads_the_thread_pool_every_open_parses_in():
    """Otherwise the first open of a process imports the pool's module inside its parse."""
    code = f"import sys, {MODULE}; print('concurrent.futures.thread' in sys.modules)"
    loaded = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert loaded.stdout.split() == ["True"]


def test_namespace_holds_imports_then_globals_then_functions_in_order(fresh_load):
    portal = importlib.import_module(MODULE)
    own = [name for name in vars(portal) if not name.startswith("__")]
    assert set(own[: len(IMPORTED)]) == IMPORTED
    assert own[len(IMPORTED) :] == GLOBALS + list(FUNCTIONS)
    assert portal._MAX_CONCURRENT_OPEN_COMMANDS == 2
    assert portal._OPEN_COMMAND_SEMAPHORE is None and portal._OPEN_COMMAND_SEMAPHORE_LOOP is None
    assert portal._SESSION_OPEN_LOCKS == {} == portal._BROWSER_LIFECYCLE_LOCKS
    assert portal._SESSION_OPEN_LOCKS is not portal._BROWSER_LIFECYCLE_LOCKS
    assert portal._background_tasks == set() and portal._HOST_EXTRAS == {}
    assert len(portal._LOOP_LOCK_TABLES) == 0
    assert portal.logger is logging.getLogger(MODULE)


def test_imported_names_are_the_host_objects():
    from tide_loom_cli import command_runner
    from tide_loom_cli.command_daemon.session import state_store
    from tide_loom_cli.commands import fleet
    from tide_loom_cli.session.actions.portal import OpenParams

    portal = importlib.import_module(MODULE)
    assert (portal.asyncio, portal.logging, portal.time, portal.Any) == (
        asyncio,
        logging,
        time,
        typing.Any,
    )
    assert portal.command_runner is command_runner and portal.state_store is state_store
    # Another test may load fleet anew: the function's own module is what counts.
    assert portal._quote_command_arg.__module__ == fleet.__name__
    assert portal.OpenParams is OpenParams
    for late in ("get_browser_for_open", "RegistryCustomProxyRequiredError", "StatusResult"):
        assert not hasattr(portal, late)


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_annotations_and_coroutine_marker(name):
    portal = importlib.import_module(MODULE)
    function = getattr(portal, name)
    signature, is_coroutine = FUNCTIONS[name]
    assert str(inspect.signature(function)) == signature
    assert all(isinstance(text, str) for text in function.__annotations__.values())
    assert function.__name__ == name and function.__module__ == MODULE
    assert function.__doc__ is None
    assert inspect.iscoroutinefunction(function) is is_coroutine


def test_only_three_defaults_exist():
    portal = importlib.import_module(MODULE)
    defaults = {
        name: (getattr(portal, name).__defaults__, getattr(portal, name).__kwdefaults__)
        for name in FUNCTIONS
    }
    with_defaults = {name: value for name, value in defaults.items() if value != (None, None)}
    assert with_defaults == {
        "_retry_open_with_fresh_after_communication_failure": (
            None,
            {"browser_key": None, "session_name": ""},
        ),
        "_send_open_ipc": (None, {"request_env": None}),
    }


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p._open_params({}, "work"),
        lambda p: p._browser_key(object(), "work"),
        lambda p: p._should_force_fresh_browser_reuse_policy("key", object()),
        lambda p: p._record_open_failed(None, "work", "key", None, "error"),
    ],
)
def test_keyword_only_parameters_refuse_positions(call):
    portal = importlib.import_module(MODULE)
    with pytest.raises(TypeError, match="positional argument"):
        call(portal)


def test_type_hints_resolve_in_the_module():
    portal = importlib.import_module(MODULE)
    hints = typing.get_type_hints(portal._open_params)
    assert hints["return"] is portal.OpenParams
    assert typing.get_type_hints(portal._open_command_semaphore)["return"] is asyncio.Semaphore


def test_a_missing_fleet_function_fails_the_import(fresh_load, monkeypatch):
    fleet = types.ModuleType("tide_loom_cli.commands.fleet")
    fleet._get_registry = fleet._quote_command_arg = fleet._require_api_key = lambda *a: None
    fleet._resolve_chrome_direct_profile_directory = lambda browser: None
    monkeypatch.setitem(sys.modules, "tide_loom_cli.commands.fleet", fleet)
    with pytest.raises(ImportError, match="cannot import name '_sync_stealth_proxy_to_server'"):
        importlib.import_module(MODULE)
    assert MODULE not in sys.modules


def test_late_imported_host_modules_are_not_needed_to_load(fresh_load, monkeypatch):
    monkeypatch.setitem(sys.modules, "tide_loom_cli.stealth_registry_sync", None)
    loaded = importlib.import_module(MODULE)
    assert loaded._target_session({"globals": {"session": "work"}}) == "work"


def test_siblings_are_looked_up_in_the_module_at_call_time(portal, monkeypatch):
    seen = []

    def command_params(params):
        seen.append(params)
        return {}

    monkeypatch.setattr(portal, "_command_params", command_params)
    request = {"command_params": {"browser_id": "b1", "url": "about:blank"}}
    with pytest.raises(ValueError, match="Missing parsed command parameters."):
        portal._open_params(request, session_name="work")
    assert seen == [request]
