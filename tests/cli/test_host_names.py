"""The host names the browser command module looks up when its functions run.

A rename here breaks one of its commands, so each name is checked where the module looks for it.
"""

from __future__ import annotations

import importlib

import pytest

# The names it binds at load are checked with its namespace (tests/cli/fleet/test_namespace.py).
IMPORTED_BY_ITS_FUNCTIONS = [
    ("tide_loom_cli.conf.settings", ["Settings"]),  # named by an annotation
    ("tide_loom_cli.conf", ["get_settings", "is_unauthorized_error", "format_unauthorized_error",
                            "browser_profile_dir", "OPEN_GLOBAL_LOCK_TIMEOUT"]),
    ("tide_loom_cli.conf.env", ["TIDELOOM_API_KEY", "TIDELOOM_SESSION_IDLE_TIMEOUT"]),
    ("tide_loom_cli.conf.settings", ["get_settings", "save_api_key"]),
    ("tide_loom_cli.conf.auth", ["_build_auth_error_message", "build_auth_error_message",
                                 "get_settings", "save_api_key"]),
    ("tide_loom_cli.registry", ["compute_api_key_hash"]),
    ("tide_loom_cli.registry_migration", ["migrate_if_needed",
                                          "migrate_browser_records_if_needed"]),
    ("tide_loom_cli.stealth_registry_sync", ["get_browser_for_open"]),
    ("tide_loom_cli.enums", ["BrowserState"]),
    ("tide_loom_kernel", ["BrowserManager"]),
    ("tide_loom_kernel.domain.enums", ["BrowserProfileMode"]),
    ("tide_loom_cli.browser_liveness", ["get_browser_live_state_sync",
                                        "enrich_browsers_with_live_state_sync",
                                        "list_sessions_by_browser_sync",
                                        "validate_browser_idle_sync", "acquire_ops_lock"]),
    ("tide_loom_cli.profile.transfer", ["execute_transfer", "resolve_profile"]),
    ("tide_loom_cli.profile.chrome_profiles", ["chrome_profile_import_has_conflict",
                                               "chrome_user_data_root_for_profile",
                                               "is_chrome_profile_locked",
                                               "discover_local_profiles"]),
    ("tide_loom_cli.session.drivers.chrome_discovery", ["get_default_chrome_user_data_dir"]),
    ("tide_loom_cli.tide_loom_cli_service", ["get_tide_loom_cli_service_client",
                                             "CliServiceError"]),
    ("tide_loom_cli.conf.region_cache", ["get_regions"]),
]  # fmt: skip


@pytest.mark.parametrize("module, names", IMPORTED_BY_ITS_FUNCTIONS)
def test_host_names_exist(module, names):
    loaded = importlib.import_module(module)
    missing = [name for name in names if not hasattr(loaded, name)]
    assert not missing, f"{module} lacks {missing}"


def test_shared_values_the_commands_rely_on():
    from tide_loom_cli.enums import BrowserType, ProxyType
    from tide_loom_cli.session.actions import Action

    assert [t.value for t in BrowserType] == ["chrome", "chrome-direct", "stealth"]
    assert BrowserType.STEALTH == "stealth"
    assert [int(p) for p in (ProxyType.DYNAMIC, ProxyType.CUSTOM, ProxyType.NONE)] == [0, 1, 2]
    assert int(ProxyType.STATIC) not in (0, 1, 2)
    assert {Action.OPEN: 1}[Action.OPEN] == 1 and Action.OPEN.value == "open"
