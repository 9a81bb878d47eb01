"""Mounts the browser command module's functions as commands of the command line.

The module (``tide_loom_cli.commands.fleet``) holds plain functions whose parameter defaults
are Typer declarations and whose docstrings are their help; it registers nothing itself. This
table names the command each function becomes.
"""

from __future__ import annotations

import importlib
from collections.abc import Mapping
from types import ModuleType

import typer

from tide_loom_cli.commands.boundary import guard_command
from tide_loom_cli.commands.flag_words import FlagWordsCommand

FLEET_MODULE = "tide_loom_cli.commands.fleet"

# (group, command, function of the module)
FLEET_COMMANDS: tuple[tuple[str, str, str], ...] = (
    ("browser", "open", "portal"),
    ("browser", "list", "browser_list"),
    ("browser", "create", "browser_create"),
    ("browser", "update", "browser_update"),
    ("browser", "delete", "browser_delete"),
    ("browser", "list-profiles", "browser_list_profiles"),
    ("browser", "import-profile", "browser_import_profile"),
    ("proxy", "regions", "proxy_regions"),
)


def load_fleet_module() -> ModuleType | None:
    """The browser command module, or none when this build does not contain it.

    A module that is present but fails to load is an error, not an absent module.
    """
    try:
        return importlib.import_module(FLEET_MODULE)
    except ModuleNotFoundError as exc:
        if exc.name == FLEET_MODULE:
            return None
        raise


def mount_fleet_commands(groups: Mapping[str, typer.Typer], module: ModuleType) -> None:
    for group, command, function_name in FLEET_COMMANDS:
        function = getattr(module, function_name)
        groups[group].command(command, cls=FlagWordsCommand)(
            guard_command(function, f"{group} {command}")
        )
