"""ignite's own import cost against the same body in Python, over fresh interpreters (see
import_time).

The goal is a self time under 2 ms beyond what Python pays for the same body. The Python body is
the module's twin (see python_twin): the same imports, constants, functions with their signatures,
the frozen slotted dataclass and the service class, imported from its cached bytecode as an
installed Python module would be. Both are measured alike, interleaved.
"""

import py_compile
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from import_time import measure_once

MODULE = "tide_loom_kernel.application.ignite"
RUNS = 21
GOAL_MS = 2.0


def write_twin(folder: str) -> str:
    """Writes the twin and its cached bytecode into `folder`; its module name."""
    here = Path(__file__).resolve().parent
    name = subprocess.run(
        [sys.executable, str(here / "python_twin.py"), MODULE, folder],
        capture_output=True,
        text=True,
        check=True,
        cwd="/",
    ).stdout.strip()
    py_compile.compile(str(Path(folder) / f"{name}.py"), doraise=True)
    return name


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        twin = write_twin(folder)
        on_path = f"import sys; sys.path.insert(0, {folder!r}); "
        native, python = [], []
        for _ in range(RUNS):
            native.append(measure_once(MODULE))
            python.append(measure_once(twin, on_path))
    own = statistics.median(s for s, _ in native) / 1000
    twin_ms = statistics.median(s for s, _ in python) / 1000
    host = statistics.median(c - s for s, c in native) / 1000
    beyond = own - twin_ms
    verdict = "ok" if beyond < GOAL_MS else "above goal"
    print(f"ignite body (self):       {own:8.2f} ms")
    print(f"same body in Python:      {twin_ms:8.2f} ms")
    print(f"beyond Python:            {beyond:8.2f} ms (goal < {GOAL_MS:.1f} ms: {verdict})")
    print(f"host imports:             {host:8.2f} ms")


if __name__ == "__main__":
    main()
