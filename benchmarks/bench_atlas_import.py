"""atlas's own import cost against the host modules it imports, over several fresh interpreters.

Reads `python -X importtime`: the module's self time is loading the extension (with its own copy of
the C++ runtime) and running its body (the class and its methods); its cumulative time less self
time is what the host imports cost. The self time in a fresh interpreter should stay under 2 ms.
"""

import statistics

from import_time import measure_once

MODULE = "tide_loom_kernel.infrastructure.api.atlas"
# In the kernel, the start module is loaded first.
AFTER_IGNITE = "import tide_loom_kernel.application.ignite; "
RUNS = 15
BUDGET_MS = 2.0


def main() -> None:
    samples = [measure_once(MODULE) for _ in range(RUNS)]
    own = statistics.median(s for s, _ in samples) / 1000
    host = statistics.median(c - s for s, c in samples) / 1000
    after = [measure_once(MODULE, AFTER_IGNITE)[0] for _ in range(RUNS)]
    after_ignite = statistics.median(after) / 1000
    verdict = "within" if own < BUDGET_MS else "OVER"
    print(f"atlas self:          {own:8.2f} ms ({verdict} the {BUDGET_MS:.1f} ms budget)")
    print(f"  after ignite:      {after_ignite:8.2f} ms (start module loaded first)")
    print(f"host imports:        {host:8.2f} ms")
    print(f"ratio self/host:     {own / host:8.3f}")


if __name__ == "__main__":
    main()
