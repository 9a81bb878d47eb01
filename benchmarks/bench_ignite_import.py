"""ignite's own import cost against the host modules it imports, over several fresh interpreters.

Reads `python -X importtime`: the module's self time is its body (constants, functions, classes);
its cumulative time less self time is what the host imports cost.
"""

import statistics
import subprocess
import sys

MODULE = "tide_loom_kernel.application.ignite"
RUNS = 15


def measure_once() -> tuple[int, int]:
    completed = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", f"import {MODULE}"],
        capture_output=True,
        text=True,
        check=True,
        cwd="/",
    )
    for line in completed.stderr.splitlines():
        # "import time:  self [us] | cumulative | imported package"
        parts = [part.strip() for part in line.removeprefix("import time:").split("|")]
        if len(parts) == 3 and parts[2] == MODULE:
            return int(parts[0]), int(parts[1])
    raise RuntimeError(f"{MODULE} did not appear in the import trace")


def main() -> None:
    samples = [measure_once() for _ in range(RUNS)]
    own = statistics.median(s for s, _ in samples)
    host = statistics.median(c - s for s, c in samples)
    print(f"ignite body (self): {own / 1000:8.2f} ms")
    print(f"host imports:       {host / 1000:8.2f} ms")
    print(f"ratio body/host:    {own / host:8.3f}")


if __name__ == "__main__":
    main()
