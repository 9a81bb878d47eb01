"""The browser command module as the command line loads it."""

from __future__ import annotations

import importlib
import sys

import pytest

MODULE = "tide_loom_cli.commands.fleet"


@pytest.fixture
def fleet():
    return importlib.import_module(MODULE)


@pytest.fixture
def load_fleet_again(fleet):
    """`load_fleet_again()` imports the module anew (its body runs again); afterwards the
    module every other test uses is put back."""

    def load():
        sys.modules.pop(MODULE, None)
        return importlib.import_module(MODULE)

    yield load
    sys.modules[MODULE] = fleet
