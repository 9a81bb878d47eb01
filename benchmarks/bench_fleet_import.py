"""The browser command module's own import cost against the host modules it imports, over
several fresh interpreters.

Reads `python -X importtime`: the module's self time is its body (host names, the logger, the
26 functions and their Typer declarations) and the loading of the extension itself; its
cumulative time less self time is what its imports cost. Goal: self time under 2 ms.
"""

import statistics
import subprocess
import sys

MODULE = "tide_loom_cli.commands.fleet"
RUNS = 21
GOAL_MS = 2.0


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
        if len(parts) == 3 and parts[2].strip() == MODULE:
            return int(parts[0]), int(parts[1])
    raise RuntimeError(f"{MODULE} did not appear in the import trace")


def main() -> None:
    samples = [measure_once() for _ in range(RUNS)]
    own = statistics.median(s for s, _ in samples)
    imports = statistics.median(c - s for s, c in samples)
    print(f"fleet body (self):  {own / 1000:8.2f} ms   goal < {GOAL_MS:.1f} ms")
    print(f"its imports:        {imports / 1000:8.2f} ms")


if __name__ == "__main__":
    main()
