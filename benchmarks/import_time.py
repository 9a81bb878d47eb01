"""A module's own import cost against the host modules it imports, over fresh interpreters.

Reads `python -X importtime`: the module's self time is its body (constants, functions, classes);
its cumulative time less self time is what the host imports cost.
"""

import statistics
import subprocess
import sys


def measure_once(module: str, before: str = "") -> tuple[int, int]:
    """Self and cumulative import time of `module` in microseconds, in a fresh interpreter that
    first runs `before` (e.g. "import other; ")."""
    completed = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", f"{before}import {module}"],
        capture_output=True,
        text=True,
        check=True,
        cwd="/",
    )
    for line in completed.stderr.splitlines():
        # "import time:  self [us] | cumulative | imported package"
        parts = [part.strip() for part in line.removeprefix("import time:").split("|")]
        if len(parts) == 3 and parts[2] == module:
            return int(parts[0]), int(parts[1])
    raise RuntimeError(f"{module} did not appear in the import trace")


def report(label: str, module: str, runs: int) -> None:
    samples = [measure_once(module) for _ in range(runs)]
    own = statistics.median(s for s, _ in samples)
    host = statistics.median(c - s for s, c in samples)
    head = f"{label} body (self):"
    print(f"{head} {own / 1000:8.2f} ms")
    print(f"{'host imports:':<{len(head)}} {host / 1000:8.2f} ms")
    print(f"{'ratio body/host:':<{len(head)}} {own / host:8.3f}")
