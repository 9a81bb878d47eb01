"""Fixtures for the command-line host: every test gets its own tide-loom root directory."""

from __future__ import annotations

import importlib
import json
from collections.abc import Iterator
from pathlib import Path

import pytest
from support.sessions import Sessions
from tide_loom_cli.session.server.faults import FAULTS_ENV

PORTAL_MODULE = "tide_loom_cli.command_daemon.portal"
_CLEARED_ENV = ("TIDE_LOOM_API_KEY", "TIDE_LOOM_SERVER_URL", "TIDE_LOOM_KERNEL_ROOT")


@pytest.fixture(autouse=True)
def tide_loom_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    home = tmp_path / "tide-loom-home"
    monkeypatch.setenv("TIDE_LOOM_HOME", str(home))
    for name in _CLEARED_ENV:
        monkeypatch.delenv(name, raising=False)
    return home


@pytest.fixture(autouse=True)
def _no_process_left(process_guard):
    """Every process a test starts is gone when it ends."""


@pytest.fixture
async def sessions(process_guard, monkeypatch):
    """Session browser servers (`Sessions`), stopped with their browsers when the test ends."""
    monkeypatch.setenv(FAULTS_ENV, "1")
    started = Sessions()
    try:
        yield started
    finally:
        await started.stop_all()


@pytest.fixture
def product_server(standin_server, monkeypatch, tmp_path):
    """The stand-in product server, reached by session servers through the environment."""
    monkeypatch.setenv("TIDE_LOOM_SERVER_URL", standin_server.base_url)
    monkeypatch.setenv("TIDE_LOOM_DOWNLOAD_CACHE_DIR", str(tmp_path / "download-cache"))
    return standin_server


@pytest.fixture
def account(product_server, tide_loom_home):
    """The stand-in server with an account whose key the settings file holds."""
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    return product_server


@pytest.fixture
def portal() -> Iterator:
    """The module, its semaphore and lock tables put back after the test."""
    module = importlib.import_module(PORTAL_MODULE)
    saved = (module._OPEN_COMMAND_SEMAPHORE, module._OPEN_COMMAND_SEMAPHORE_LOOP)
    sessions, browsers = dict(module._SESSION_OPEN_LOCKS), dict(module._BROWSER_LIFECYCLE_LOCKS)
    yield module
    module._OPEN_COMMAND_SEMAPHORE, module._OPEN_COMMAND_SEMAPHORE_LOOP = saved
    for table, entries in (
        (module._SESSION_OPEN_LOCKS, sessions),
        (module._BROWSER_LIFECYCLE_LOCKS, browsers),
    ):
        table.clear()
        table.update(entries)
