"""A native module whose host lacks a name it imports at load: the import fails with Python's own
error and leaves nothing behind, and the next import runs the whole body again. (The browser
command module has its own table, with where its traceback points: tests/cli/fleet/test_load.py.)
"""

from __future__ import annotations

import importlib
import sys

import pytest


def _atlas_client_rebuilt(new, old) -> bool:
    return new.AtlasClient is not old.AtlasClient and new.AtlasClient.__bases__ == (
        importlib.import_module("tide_loom_kernel.infrastructure.api.http_client").BaseHttpClient,
    )


CASES = [
    pytest.param(
        "tide_loom_kernel.infrastructure.api.atlas",
        ("tide_loom_kernel.infrastructure.api.http_client", "BaseHttpClient"),
        _atlas_client_rebuilt,
        id="atlas",
    ),
    pytest.param(
        "tide_loom_kernel.application.ignite",
        ("tide_loom_kernel.perf", "log_perf"),
        lambda new, old: new.IgniteService is not old.IgniteService,
        id="ignite",
    ),
    pytest.param(
        "tide_loom_cli.command_daemon.portal",
        ("tide_loom_cli.session.launcher", "ensure_browser_server"),
        lambda new, old: new._SESSION_OPEN_LOCKS is not old._SESSION_OPEN_LOCKS,
        id="portal",
    ),
    pytest.param(
        "tide_loom_cli.command_daemon.courier",
        ("tide_loom_cli.commands.system", "execute_get_skills"),
        # A second copy of the module still holds the daemon's one request-environment lock.
        lambda new, old: new._ENV_OVERLAY_LOCK is old._ENV_OVERLAY_LOCK,
        id="courier",
    ),
]


@pytest.fixture
def unloaded():
    """`unloaded(name)`: the loaded module, taken out of sys.modules and its package until the
    test ends, when it is put back in both."""
    put_back = []

    def take(name: str):
        module = importlib.import_module(name)
        package, _, leaf = name.rpartition(".")
        put_back.append((name, module, sys.modules[package], leaf))
        del sys.modules[name]
        return module

    yield take
    for name, module, package, leaf in put_back:
        sys.modules[name] = module
        setattr(package, leaf, module)


@pytest.mark.parametrize("module, missing, loaded_again", CASES)
def test_a_missing_host_name_fails_the_import_and_the_next_import_runs_again(
    module, missing, loaded_again, unloaded, monkeypatch
):
    before = unloaded(module)
    host_module, name = missing
    monkeypatch.delattr(importlib.import_module(host_module), name)

    with pytest.raises(ImportError, match=f"cannot import name '{name}'"):
        importlib.import_module(module)
    assert module not in sys.modules

    monkeypatch.undo()
    again = importlib.import_module(module)
    assert again is not before
    assert loaded_again(again, before)
