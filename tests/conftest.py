import sys
from pathlib import Path

# Test-only extension modules are installed here by scripts/setup; never shipped in the wheel.
_TEST_MODULES = Path(__file__).resolve().parent.parent / "build" / "test-modules"
if str(_TEST_MODULES) not in sys.path:
    sys.path.append(str(_TEST_MODULES))
