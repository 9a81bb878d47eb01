"""atlas's own import cost against the host modules it imports, over several fresh interpreters.

Reads `python -X importtime`: the module's self time is loading the extension (with the C++
runtime it links, unless another module loaded that already) and running its body (the class and
its methods); its cumulative time less self time is what the host imports cost. The self time in
a fresh interpreter should stay under 2 ms.
"""

import statistics
import subprocess
import sys

MODULE = "tide_loom_kernel.infrastructure.api.atlas"
# In the kernel, the start module is loaded too: the C++ runtime is there before atlas.
AFTER_IGNITE = "import tide_loom_kernel.application.ignite; "
RUNS = 15
BUDGET_MS = 2.0


def measure_once(before: str = "") -> tuple[int, int]:
    completed = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", f"{before}import {MODULE}"],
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
    own = statistics.median(s for s, _ in samples) / 1000
    host = statistics.median(c - s for s, c in samples) / 1000
    after_ignite = statistics.median(measure_once(AFTER_IGNITE)[0] for _ in range(RUNS)) / 1000
    verdict = "within" if own < BUDGET_MS else "OVER"
    print(f"atlas self:          {own:8.2f} ms ({verdict} the {BUDGET_MS:.1f} ms budget)")
    print(f"  after ignite:      {after_ignite:8.2f} ms (C++ runtime already loaded)")
    print(f"host imports:        {host:8.2f} ms")
    print(f"ratio self/host:     {own / host:8.3f}")


if __name__ == "__main__":
    main()
