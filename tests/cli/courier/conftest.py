"""Fixtures for the forwarded-command dispatcher: the built module, the process state its
overlay changes put back after every test, and the stand-in server the command families reach."""

from __future__ import annotations

import importlib
import os
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
from tide_loom_kernel.standin.server import StandInServer

MODULE = "tide_loom_cli.command_daemon.courier"
API_KEY = "tl-test-key-0123456789"


@pytest.fixture
def courier():
    return importlib.import_module(MODULE)


@pytest.fixture(autouse=True)
def process_state() -> Iterator[None]:
    """os.environ and sys.path as they were, whatever a failing overlay left behind."""
    environ, path, entries = dict(os.environ), sys.path, list(sys.path)
    yield
    sys.path = path
    path[:] = entries
    os.environ.clear()
    os.environ.update(environ)


@pytest.fixture
def api_key() -> str:
    return API_KEY


@pytest.fixture
def keyed_server(no_env_settings) -> Iterator[StandInServer]:
    """The product's server on loopback, wanting the API key on every route but signing in."""
    with StandInServer(api_key=API_KEY) as server:
        yield server


@pytest.fixture
def client_home(tmp_path: Path) -> Path:
    """The client's own tide-loom root, which its requests name in their environment."""
    return tmp_path / "client-home"


@pytest.fixture
def client_env(keyed_server, client_home) -> dict[str, str]:
    """The environment of a signed-in client that talks to the stand-in server."""
    return {
        "TIDE_LOOM_SERVER_URL": keyed_server.base_url,
        "TIDE_LOOM_HOME": str(client_home),
        "TIDE_LOOM_API_KEY": API_KEY,
    }
