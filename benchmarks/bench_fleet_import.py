"""The browser command module's own import cost against the host modules it imports, over
several fresh interpreters.

Reads `python -X importtime`: the module's self time is its body (host names, the logger, the
26 functions and their Typer declarations) and the loading of the extension itself; its
cumulative time less self time is what its imports cost. Goal: self time under 2 ms.
"""

import statistics

from import_time import measure_once

MODULE = "tide_loom_cli.commands.fleet"
RUNS = 21
GOAL_MS = 2.0


def main() -> None:
    samples = [measure_once(MODULE) for _ in range(RUNS)]
    own = statistics.median(s for s, _ in samples)
    imports = statistics.median(c - s for s, c in samples)
    print(f"fleet body (self):  {own / 1000:8.2f} ms   goal < {GOAL_MS:.1f} ms")
    print(f"its imports:        {imports / 1000:8.2f} ms")


if __name__ == "__main__":
    main()
