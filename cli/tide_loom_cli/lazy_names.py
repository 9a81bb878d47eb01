"""Package names loaded from their submodule when first used, so that importing a package does
not load every submodule it names."""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any


def lazy_names(
    package: str, names: dict[str, str], namespace: dict[str, Any]
) -> tuple[Callable[[str], object], Callable[[], list[str]]]:
    """The package's ``__getattr__`` and ``__dir__`` for ``names`` (name -> submodule)."""

    def __getattr__(name: str) -> object:
        module = names.get(name)
        if module is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        # The import statement's own path: import-time traces show the submodule on its own line.
        __import__(f"{package}.{module}")
        value = getattr(sys.modules[f"{package}.{module}"], name)
        # From now on a plain global: deleting it leaves the name missing, as in any module.
        namespace[name] = value
        names.pop(name, None)  # another thread may have got here first
        return value

    def __dir__() -> list[str]:
        return sorted({*namespace, *names})

    return __getattr__, __dir__
