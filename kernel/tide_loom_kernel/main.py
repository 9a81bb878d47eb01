"""Main job: load every native module this build ships and report what loaded.

The full start of a browser joins here once the start sequence is built.
"""

import importlib
import importlib.machinery
import sys

NATIVE_MODULES = (
    "tide_loom_kernel.application.ignite",
    "tide_loom_kernel.infrastructure.api.atlas",
    "tide_loom_cli.commands.fleet",
    "tide_loom_cli.command_daemon.portal",
    "tide_loom_cli.command_daemon.courier",
)


def _is_native(module) -> bool:
    path = getattr(module, "__file__", "") or ""
    return path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def main() -> int:
    failures = 0
    for name in NATIVE_MODULES:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as error:
            if error.name == name:
                print(f"{name}: not built yet")
                continue
            print(f"{name}: failed to load: {error!r}")
            failures += 1
            continue
        except Exception as error:  # report every module, then fail
            print(f"{name}: failed to load: {error!r}")
            failures += 1
            continue
        if not _is_native(module):
            print(f"{name}: loaded from {module.__file__}, which is not a native module")
            failures += 1
            continue
        print(f"{name}: loaded from {module.__file__}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
