"""Wall time of `tide-loom browser --help` against `python -c "import typer"`, each a fresh
process, interleaved, medians of many runs. Goal: a ratio of at most 1.2.
"""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

RUNS = 31
GOAL = 1.2
HELP = [str(Path(sys.executable).parent / "tide-loom"), "browser", "--help"]
TYPER = [sys.executable, "-c", "import typer"]


def wall_time(command: list[str]) -> float:
    started = time.perf_counter()
    subprocess.run(command, check=True, capture_output=True, cwd="/", env=os.environ)
    return time.perf_counter() - started


def main() -> None:
    wall_time(HELP), wall_time(TYPER)  # warm the file cache
    help_times, typer_times = [], []
    for _ in range(RUNS):
        help_times.append(wall_time(HELP))
        typer_times.append(wall_time(TYPER))
    help_ms = statistics.median(help_times) * 1000
    typer_ms = statistics.median(typer_times) * 1000
    print(f"tide-loom browser --help: {help_ms:8.1f} ms")
    print(f"python -c 'import typer': {typer_ms:8.1f} ms")
    print(f"ratio:                    {help_ms / typer_ms:8.2f}    goal <= {GOAL}")


if __name__ == "__main__":
    main()
