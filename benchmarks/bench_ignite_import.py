"""ignite's own import cost against the same body in Python, over several fresh interpreters
(see import_time).

The goal is a self time under 2 ms beyond what Python pays for the same body. Of that body only
the frozen slotted dataclass costs Python a noticeable time, so the Python reference is that
class made the way `@dataclass(frozen=True, slots=True)` makes it, in a fresh interpreter whose
host modules are loaded already (as they are when ignite's body runs).
"""

import statistics
import subprocess
import sys

from import_time import measure_once

MODULE = "tide_loom_kernel.application.ignite"
HOST = "tide_loom_kernel.domain.models"  # loads what the body's imports load first
RUNS = 15
GOAL_MS = 2.0

PYTHON_BODY = f"""
import time
from dataclasses import dataclass
import {HOST}

start = time.perf_counter()


@dataclass(frozen=True, slots=True)
class _ProxyLaunchSettings:
    proxy_type: "int | None"
    custom_proxy_url: "str | None"
    proxy_region: "str | None"
    static_proxy_id: "int | None"
    custom_proxy: "StartConfigCustomProxy | None"


print(time.perf_counter() - start)
"""


def python_body_ms() -> float:
    completed = subprocess.run(
        [sys.executable, "-c", PYTHON_BODY], capture_output=True, text=True, check=True, cwd="/"
    )
    return float(completed.stdout) * 1000


def main() -> None:
    samples = [measure_once(MODULE) for _ in range(RUNS)]
    own = statistics.median(s for s, _ in samples) / 1000
    host = statistics.median(c - s for s, c in samples) / 1000
    python = statistics.median(python_body_ms() for _ in range(RUNS))
    beyond = own - python
    verdict = "ok" if beyond < GOAL_MS else "above goal"
    print(f"ignite body (self):       {own:8.2f} ms")
    print(f"same body in Python:      {python:8.2f} ms")
    print(f"beyond Python:            {beyond:8.2f} ms (goal < {GOAL_MS:.1f} ms: {verdict})")
    print(f"host imports:             {host:8.2f} ms")


if __name__ == "__main__":
    main()
