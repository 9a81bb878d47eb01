"""The host names the daemon's open handler imports, at load and when its functions run, each
where the handler looks for it, with the shape it relies on. (The five names it takes from the
browser command module belong to that module, not to the host.)"""

from __future__ import annotations

import asyncio
import importlib
import inspect

import pytest

LOADED_WITH_THE_MODULE = [
    ("tide_loom_cli", ["command_runner"]),
    ("tide_loom_cli.command_daemon.downloads", ["trigger_package_prefetch_once"]),
    ("tide_loom_cli.command_daemon.session", ["state_store"]),
    ("tide_loom_cli.command_daemon.session.queries", ["_runtime_server_stopped"]),
    ("tide_loom_cli.command_daemon.session.reconcile", ["reconcile_failed_open"]),
    ("tide_loom_cli.command_daemon.session.registry", ["SessionRegistry"]),
    ("tide_loom_cli.command_runner", ["_normalize_ipc_response", "_browser_key_from_open_params"]),
    ("tide_loom_cli.conf", ["OPEN_GLOBAL_LOCK_TIMEOUT", "browser_profile_dir"]),
    ("tide_loom_cli.conf.env", ["TIDELOOM_SESSION_IDLE_TIMEOUT"]),
    ("tide_loom_cli.enums", ["BrowserType", "OutputFormat"]),
    ("tide_loom_cli.error_codes", ["CLIErrorCode", "cli_error_name"]),
    ("tide_loom_cli.errors", ["TideLoomCLIError", "BrowserLifecycleLockTimeoutError",
                              "CLIMissingSessionOptionError", "CommandMissingBrowserIDError"]),
    ("tide_loom_cli.logging_utils", ["log_perf"]),
    ("tide_loom_cli.models", ["CliResponse", "ErrorResponse"]),
    ("tide_loom_cli.proxy_signature", ["normalize_proxy_signature"]),
    ("tide_loom_cli.session.action_specs", ["ACTION_SPECS"]),
    ("tide_loom_cli.session.actions", ["Action"]),
    ("tide_loom_cli.session.actions.portal", ["OpenParams"]),
    ("tide_loom_cli.session.launcher", ["SessionNotFoundError", "ensure_browser_server"]),
]  # fmt: skip

IMPORTED_BY_ITS_FUNCTIONS = [
    ("tide_loom_cli.stealth_registry_sync", ["get_browser_for_open"]),
    ("tide_loom_cli.registry", ["RegistryCustomProxyRequiredError"]),
    ("tide_loom_cli.models", ["StatusResult"]),
    ("tide_loom_cli.command_daemon.session.state_store",
     ["load_browser_runtime_record", "runtime_is_routable", "BrowserRuntimeRecord"]),
]  # fmt: skip


def _importable(module: str, name: str) -> bool:
    """Whether ``from module import name`` works (a submodule counts, as it does there)."""
    if hasattr(importlib.import_module(module), name):
        return True
    try:
        importlib.import_module(f"{module}.{name}")
    except ModuleNotFoundError:
        return False
    return True


@pytest.mark.parametrize("module, names", LOADED_WITH_THE_MODULE + IMPORTED_BY_ITS_FUNCTIONS)
def test_host_names_exist(module, names):
    missing = [name for name in names if not _importable(module, name)]
    assert not missing, f"{module} lacks {missing}"


def test_the_shapes_the_handler_relies_on():
    from tide_loom_cli.command_daemon.session.reconcile import reconcile_failed_open
    from tide_loom_cli.command_daemon.session.registry import SessionRegistry
    from tide_loom_cli.conf import OPEN_GLOBAL_LOCK_TIMEOUT
    from tide_loom_cli.enums import OutputFormat
    from tide_loom_cli.errors import TideLoomCLIError
    from tide_loom_cli.registry import RegistryCustomProxyRequiredError
    from tide_loom_cli.session.action_specs import ACTION_SPECS
    from tide_loom_cli.session.actions import Action
    from tide_loom_cli.session.launcher import SessionNotFoundError, ensure_browser_server

    assert OPEN_GLOBAL_LOCK_TIMEOUT > 0
    for bad in (None, "xml"):
        with pytest.raises(ValueError):
            OutputFormat(bad)
    spec = ACTION_SPECS[Action.OPEN]
    assert spec.timeout > 0 and spec.response.__name__ == "OpenResult"
    assert inspect.iscoroutinefunction(reconcile_failed_open)
    assert inspect.iscoroutinefunction(ensure_browser_server)
    for error in (SessionNotFoundError, RegistryCustomProxyRequiredError):
        assert issubclass(error, TideLoomCLIError)
    for method in ("mark_open_pending", "mark_open_running", "mark_open_failed"):
        parameters = inspect.signature(getattr(SessionRegistry, method)).parameters.values()
        assert all(p.kind is p.KEYWORD_ONLY for p in list(parameters)[1:])


def test_reconcile_takes_empty_names():
    from tide_loom_cli.command_daemon.session.reconcile import reconcile_failed_open

    outcome = asyncio.run(reconcile_failed_open(session_name="", browser_key=""))
    assert (outcome.failed_opens, outcome.runtime_stopped) == (0, False)


def test_an_unknown_browser_is_the_registrys_not_found_error(tmp_path):
    from tide_loom_cli.errors import TideLoomCLIError
    from tide_loom_cli.registry import Registry, RegistryBrowserNotFoundError
    from tide_loom_cli.stealth_registry_sync import get_browser_for_open

    registry = Registry(registry_path=tmp_path / "registry.db")
    with pytest.raises(RegistryBrowserNotFoundError) as missing:
        get_browser_for_open(registry, "nope")
    assert isinstance(missing.value, TideLoomCLIError)
