"""The browser command module as the command line loads it."""

from __future__ import annotations

import importlib
import json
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


API_KEY = "account-key-1"


@pytest.fixture
def server_account(standin_server, tide_loom_home):
    """The stand-in product server with an account whose key the settings file holds."""
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": API_KEY, "server_url": standin_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    return standin_server


@pytest.fixture
def record_write_fails(monkeypatch):
    """While its "failing" is set, the registry refuses to write the record of a browser the
    server has just made (as a disk gone read-only would)."""
    from tide_loom_cli.registry import Registry, RegistryStorageError

    switch = {"failing": True}
    write = Registry.create_browser

    def refuse(self, **fields):
        if switch["failing"] and fields.get("remote_browser_id"):
            raise RegistryStorageError("The registry's disk is read-only.")
        return write(self, **fields)

    monkeypatch.setattr(Registry, "create_browser", refuse)
    return switch
