"""An API key set only in the environment (what the missing-key error tells users to do) serves
every command that reads the server's browsers, as a stored key does."""

from __future__ import annotations

import json

import pytest
from support.command_line import run_cli

from .conftest import API_KEY
from .create_helpers import all_records


@pytest.fixture
def key_in_environment_only(standin_server, tide_loom_home, monkeypatch):
    """Settings that name the server but hold no key; the key is in the environment, and the
    server answers only requests that carry it."""
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"server_url": standin_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))
    monkeypatch.setenv("TIDE_LOOM_API_KEY", API_KEY)
    standin_server.api_key = API_KEY
    return [standin_server.browser_resources.add(name=f"remote-{n}") for n in range(2)]


def test_browser_list_shows_the_servers_browsers(key_in_environment_only):
    ran = run_cli("browser", "list")
    assert ran.exit_code == 0, ran.stdout
    assert ran.answer["total"] == 2
    assert sorted(b["id"] for b in ran.answer["browsers"]) == sorted(key_in_environment_only)


def test_the_first_run_seeds_the_registry_with_the_servers_browsers(key_in_environment_only):
    # A Chrome browser never syncs: what the registry holds besides it came from the seeding.
    ran = run_cli("browser", "create", "--type", "chrome", "--name", "local", "--desc", "")
    assert ran.exit_code == 0, ran.stdout
    seeded = sorted(r.id for r in all_records() if r.id != ran.answer["id"])
    assert seeded == sorted(key_in_environment_only)
