"""Every name a native module reaches resolves where it looks for it, as its sources spell it:
each `g["name"]` is a global of the loaded module (a definition, a constant, an import, a name
its functions assign) or a builtin; each import, in the module's import table or inside a
function (`import_from`), finds its name in the module it names, against the installed host.

Derived from the sources (support.module_sources), so a new lookup or import is checked without
a list to keep; a host rename or a misspelt name fails here rather than when a command runs.
"""

from __future__ import annotations

import builtins
import importlib

import pytest
from support.module_sources import ModuleSources, Use, native_modules

MODULES = native_modules()


def _importable(use: Use) -> bool:
    """Whether `import module` (no name) or `from module import name` works."""
    try:
        module = importlib.import_module(use.module)
    except ImportError:
        return False
    if use.name is None or hasattr(module, use.name):
        return True
    try:  # `from package import submodule`
        importlib.import_module(f"{use.module}.{use.name}")
    except ModuleNotFoundError:
        return False
    return True


@pytest.mark.parametrize("sources", MODULES, ids=[m.module.rpartition(".")[2] for m in MODULES])
def test_every_name_a_module_reaches_resolves(sources: ModuleSources):
    # A spelling the reader misses would make this pass on nothing.
    assert sources.lookups and sources.imports, f"nothing read from {sources.files}"
    assert not sources.unreadable, (
        "imports whose module is neither a string nor a named string constant of the module: "
        f"{sources.unreadable}"
    )
    loaded = vars(importlib.import_module(sources.module))
    known = loaded.keys() | vars(builtins).keys() | sources.set_globals

    unresolved = [f"{u.where}: {u.name}" for u in sources.lookups if u.name not in known]
    unresolved += [
        f"{u.where}: {u.module}" + (f" has no {u.name}" if u.name else " does not import")
        for u in sources.imports
        if not _importable(u)
    ]

    assert not unresolved, f"{sources.module} reaches names that do not resolve: {unresolved}"
