"""Shared set-up for the toolkit's tests: where the test modules are, and fresh imports."""

import importlib
import sys
import types

import pytest
from support.coroutine_chains import deep_recursion  # noqa: F401  (a fixture for this tree)


@pytest.fixture
def plant_module():
    """Puts a module object into sys.modules under a name; removes every one it planted."""
    planted = []

    def plant(name, **attrs):
        module = types.ModuleType(name)
        for key, value in attrs.items():
            setattr(module, key, value)
        sys.modules[name] = module
        planted.append(name)
        return module

    yield plant
    for name in planted:
        sys.modules.pop(name, None)


@pytest.fixture
def fresh_import():
    """Imports a module anew (its body runs again) and forgets it afterwards."""
    names = []

    def do_import(name):
        sys.modules.pop(name, None)
        names.append(name)
        return importlib.import_module(name)

    yield do_import
    for name in names:
        sys.modules.pop(name, None)
