from __future__ import annotations

import pytest
from tide_loom_cli.registry import Registry, RegistryBrowserNotFoundError
from tide_loom_cli.stealth_registry_sync import get_browser_for_open


def test_browser_for_open_is_the_record_or_a_clear_error(tmp_path):
    registry = Registry(registry_path=tmp_path / "registry.db")
    created = registry.create_browser(type="chrome", name="n")
    assert get_browser_for_open(registry, created.id) == created
    with pytest.raises(RegistryBrowserNotFoundError, match='"nope" not found.*browser list'):
        get_browser_for_open(registry, "nope")
