"""Fixtures of the session tests that run the `tide-loom` command line."""

from __future__ import annotations

import json

import pytest
from support.command_line import run_cli


@pytest.fixture
def stealth_browser(product_server, tide_loom_home) -> str:
    """The id of a stealth browser created with `tide-loom browser create`, its account's key in
    the settings file."""
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    created = run_cli("browser", "create", "--type", "stealth", "--name", "shop", "--desc", "",
                      "--dynamic-proxy", "us")  # fmt: skip
    assert created.exit_code == 0, created.stdout
    return created.answer["id"]
