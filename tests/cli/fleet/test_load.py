"""Loading the browser command module: a second import, failed loads and what they leave
behind, and what the body imports."""

from __future__ import annotations

import importlib
import importlib.machinery
import json
import subprocess
import sys
import traceback

import pytest
import typer

MODULE = "tide_loom_cli.commands.fleet"
SOURCE_PATH = "tide_loom_cli/commands/fleet"

# The host modules the body imports (besides the standard library and Typer).
LOADED_WITH_THE_MODULE = [
    "tide_loom_kernel.domain.error_codes",
    "tide_loom_cli.command_runner",
    "tide_loom_cli.conf.paths",
    "tide_loom_cli.enums",
    "tide_loom_cli.error_codes",
    "tide_loom_cli.errors",
    "tide_loom_cli.models",
    "tide_loom_cli.models.browser",
    "tide_loom_cli.models.results",  # where the records the module binds are defined
    "tide_loom_cli.output",
    "tide_loom_cli.registry",
    "tide_loom_cli.runtime",
    "tide_loom_cli.session.actions",
    "tide_loom_cli.session.actions.portal",
]

# Host modules only the module's functions import, when they run.
IMPORTED_WHEN_A_FUNCTION_RUNS = [
    "tide_loom_cli.browser_liveness",
    "tide_loom_cli.conf.region_cache",
    "tide_loom_cli.profile.chrome_profiles",
    "tide_loom_cli.profile.transfer",
    "tide_loom_cli.registry_migration",
    "tide_loom_cli.session.drivers.chrome_discovery",
    "tide_loom_cli.stealth_registry_sync",
    "tide_loom_cli.tide_loom_cli_service",
    "tide_loom_kernel.application.browser_manager",
    "tide_loom_kernel.domain.enums",
]


def test_module_is_the_built_extension(fleet):
    assert fleet.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert fleet.__name__ == MODULE
    assert fleet.__doc__ is None


def test_second_import_is_the_same_module_with_the_same_declarations(fleet):
    defaults = fleet.browser_update.__defaults__
    from tide_loom_cli.commands import fleet as again

    assert again is fleet and importlib.import_module(MODULE) is fleet
    assert all(a is b for a, b in zip(again.browser_update.__defaults__, defaults, strict=True))


def _assert_failed_in_the_body(error: BaseException) -> None:
    entries = [(e.filename, e.name) for e in traceback.extract_tb(error.__traceback__)]
    assert (SOURCE_PATH, "<module>") in entries
    assert MODULE not in sys.modules


@pytest.mark.parametrize(
    "host_module, name",
    [
        ("tide_loom_kernel.domain.error_codes", "ErrorCode"),
        ("collections.abc", "Callable"),  # named only in annotation text
        ("tide_loom_cli.models", "CliResponse"),  # named only in annotation text
        ("tide_loom_cli.registry", "RegistryUnsupportedTargetError"),  # used by one command
        ("tide_loom_cli.session.actions.portal", "OpenParams"),  # the last import
    ],
)
def test_missing_host_name_fails_the_load_and_the_next_import_loads_again(
    fleet, load_fleet_again, monkeypatch, host_module, name
):
    monkeypatch.delattr(importlib.import_module(host_module), name)
    with pytest.raises(ImportError, match=f"cannot import name '{name}'") as raised:
        load_fleet_again()
    _assert_failed_in_the_body(raised.value)

    monkeypatch.undo()
    reloaded = importlib.import_module(MODULE)
    assert reloaded is not fleet
    assert reloaded.browser_import_profile.__name__ == "browser_import_profile"
    assert "__test__" in vars(reloaded)


@pytest.mark.parametrize("declaration", ["Argument", "Option"])
def test_failing_declaration_fails_the_load_with_its_own_error(
    load_fleet_again, monkeypatch, declaration
):
    refused = ValueError("declaration refused")

    def refuse(*args, **kwargs):
        raise refused

    monkeypatch.setattr(typer, declaration, refuse)
    with pytest.raises(ValueError) as raised:
        load_fleet_again()
    assert raised.value is refused
    _assert_failed_in_the_body(raised.value)

    monkeypatch.undo()
    assert callable(load_fleet_again().portal)


def test_modules_the_functions_import_are_not_needed_to_load(load_fleet_again, monkeypatch):
    for name in IMPORTED_WHEN_A_FUNCTION_RUNS:
        monkeypatch.setitem(sys.modules, name, None)  # any import of it fails
    reloaded = load_fleet_again()
    assert reloaded.browser_list.__doc__ == "List all browsers."


_IMPORTS_OF = """
import importlib, json, sys
for name in {before}:
    importlib.import_module(name)
before = set(sys.modules)
importlib.import_module({module!r})
print(json.dumps(sorted(set(sys.modules) - before)))
"""


def test_the_body_imports_nothing_beyond_its_import_table(tmp_path):
    table = ["asyncio", "logging", "sys", "time", "collections.abc", "pathlib", "typing", "typer"]
    script = _IMPORTS_OF.format(before=table + LOADED_WITH_THE_MODULE, module=MODULE)
    completed = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True, cwd=tmp_path
    )
    assert json.loads(completed.stdout) == ["tide_loom_cli.commands", MODULE]
