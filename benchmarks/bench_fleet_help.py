"""Wall time of `tide-loom browser --help` against `python -c "import typer"`, each a fresh
process, interleaved, medians of many runs. Goal: a ratio of at most 1.2.

Shown beside it, for scale: the same help of a bare Typer application of the command line's
shape (the one `bench_cli_list.py` measures `browser list` against).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_cli_list import BARE_APP, RUN_BARE_APP

RUNS = 31
GOAL = 1.2
HELP = [str(Path(sys.executable).parent / "tide-loom"), "browser", "--help"]
TYPER = [sys.executable, "-c", "import typer"]
BARE_HELP = [sys.executable, "-c", RUN_BARE_APP, "browser", "--help"]


def wall_time(command: list[str], env: dict[str, str]) -> float:
    started = time.perf_counter()
    subprocess.run(command, check=True, capture_output=True, cwd="/", env=env)
    return time.perf_counter() - started


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="bench-help-") as scratch:
        (Path(scratch) / "bare_app.py").write_text(BARE_APP)
        bare_env = {
            **os.environ,
            "PYTHONPATH": os.pathsep.join([scratch, os.environ.get("PYTHONPATH", "")]),
        }
        cases = {
            "help": (HELP, os.environ),
            "typer": (TYPER, os.environ),
            "bare": (BARE_HELP, bare_env),
        }
        for command, env in cases.values():
            wall_time(command, env)  # warm the file cache
        samples: dict[str, list[float]] = {name: [] for name in cases}
        for _ in range(RUNS):
            for name, (command, env) in cases.items():
                samples[name].append(wall_time(command, env))
    help_ms, typer_ms, bare_ms = (statistics.median(times) * 1000 for times in samples.values())
    print(f"tide-loom browser --help: {help_ms:8.1f} ms")
    print(f"python -c 'import typer': {typer_ms:8.1f} ms")
    print(f"ratio:                    {help_ms / typer_ms:8.2f}    goal <= {GOAL}")
    print(f"bare app browser --help:  {bare_ms:8.1f} ms")
    print(f"ratio to the bare app:    {help_ms / bare_ms:8.2f}")


if __name__ == "__main__":
    main()
