"""Fixtures for the command-line host: every test gets its own tide-loom root directory."""

from __future__ import annotations

from pathlib import Path

import pytest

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
