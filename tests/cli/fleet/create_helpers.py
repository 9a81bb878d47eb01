"""What the create tests read back: the registry's records and the browsers' profile
directories, and an API-key gate that fails when a rollback calls it."""

from __future__ import annotations

from tide_loom_cli.conf.paths import kernel_root_dir, registry_path, root_dir
from tide_loom_cli.registry import Registry

BROWSER_TYPES = ("chrome", "chrome-direct", "stealth")


def all_records():
    """Every browser record, whatever its type and key."""
    if not registry_path().exists():
        return []
    registry = Registry(registry_path=registry_path())
    return [b for t in BROWSER_TYPES for b in registry.list_browsers_by_type(t)]


def profile_dirs():
    """The per-browser directories on disk: managed Chrome profiles and the kernel's."""
    found = []
    for parent in (root_dir() / "profiles", kernel_root_dir() / "browsers"):
        if parent.exists():
            found.extend(parent.iterdir())
    return found


def fail_key_gate_after(fleet, monkeypatch, passing_calls):
    """The module's API-key gate passes `passing_calls` times, then raises RuntimeError."""
    gate = fleet._require_api_key
    calls = []

    def gate_then_fail(command):
        calls.append(command)
        if len(calls) > passing_calls:
            raise RuntimeError("settings vanished")
        return gate(command)

    monkeypatch.setattr(fleet, "_require_api_key", gate_then_fail)
