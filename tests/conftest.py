import sys
from pathlib import Path

_TESTS = Path(__file__).resolve().parent
# Test-only extension modules are installed here by scripts/setup; never shipped in the wheel.
_TEST_MODULES = _TESTS.parent / "build" / "test-modules"
if str(_TEST_MODULES) not in sys.path:
    sys.path.append(str(_TEST_MODULES))
# The shared test helpers (tests/support) import as `support` in every tree.
if str(_TESTS) not in sys.path:
    sys.path.append(str(_TESTS))

pytest_plugins = ["support.fixtures"]
