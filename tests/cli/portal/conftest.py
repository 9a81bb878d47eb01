"""Fixtures for the daemon's open handler: the built module with its lock state as loaded."""

from __future__ import annotations

import importlib
from collections.abc import Iterator

import pytest

MODULE = "tide_loom_cli.command_daemon.portal"


@pytest.fixture
def portal() -> Iterator:
    """The module, its semaphore and lock tables put back after the test."""
    module = importlib.import_module(MODULE)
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
