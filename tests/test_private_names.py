"""The host's Python modules use no other module's private names: a name with a leading
underscore is its module's own, free to change without a look elsewhere. A module that needs one
gets a public name for it (the old one may stay for the native modules that import it)."""

from __future__ import annotations

import ast
from pathlib import Path

_PROJECT = Path(__file__).resolve().parent.parent


def _private_imports(source: Path) -> list[str]:
    tree = ast.parse(source.read_text(), filename=str(source))
    return [
        f"{source.relative_to(_PROJECT)}:{node.lineno}: {node.module}.{alias.name}"
        for node in ast.walk(tree)
        if isinstance(node, ast.ImportFrom) and (node.module or "").startswith("tide_loom")
        for alias in node.names
        if alias.name.startswith("_") and not alias.name.startswith("__")
    ]


def test_host_modules_import_no_private_name_of_another():
    sources = sorted((_PROJECT / "cli").rglob("*.py")) + sorted((_PROJECT / "kernel").rglob("*.py"))
    assert [found for source in sources for found in _private_imports(source)] == []
