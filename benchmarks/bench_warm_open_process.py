"""A warm `browser open` as a user runs it: a fresh `tide-loom` process for each open, the
session's server and its browser already running, against the local stand-in server. Each open
asks for another page than the one before, as a user moving on does (the browser's runtime
record then changes too).

What is measured is the open handler's own timing record: the "open_browser" stage the daemon's
handler writes (read from the command's `--verbose` log), the prefetch trigger, both waits and
the locked pipeline included. Goal: under 20 ms. Printed: the medians of every stage over the
rounds, the handler's total against the goal, and the command's wall time for scale.

Figures are noisy while the machine is busy, and a shared machine's speed drifts by itself
(the same build has measured 14 ms and 21 ms an hour apart at the same load average): compare
two builds in runs taken in turn. Beside each open a fixed piece of Python work is timed in a
fresh process, the machine's reference: a run is comparable with another whose reference is
about the same. `--verbose` is how the records are read, so the handler's own figure includes
writing them to the command's stderr.
"""

import ast
import json
import os
import re
import statistics
import subprocess
import sys
import time

from bench_cold_open import CLI, URL, stealth_browser_home, stop

ROUNDS = 15
GOAL_MS = 20.0
RECORD = re.compile(r"Command daemon browser\.open performance (\{.*\})")
# Fixed work for the machine's reference: JSON, dictionaries and strings, as an open's steps do.
REFERENCE_WORK = """
import json, time
started = time.perf_counter()
document = {str(n): [n, f"item {n}", {"n": n, "ok": n % 2 == 0}] for n in range(2000)}
for _ in range(8):
    document = json.loads(json.dumps(document))
print((time.perf_counter() - started) * 1000)
"""


def stages_of(stderr: str) -> dict[str, float]:
    """The handler's timing records in a command's log: stage -> elapsed milliseconds."""
    stages = {}
    for line in stderr.splitlines():
        found = RECORD.search(line)
        if found:
            fields = ast.literal_eval(found.group(1))
            stages[fields["stage"]] = fields["elapsed_ms"]
    return stages


def run(command: list[str], env: dict[str, str]) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{command} failed: {done.stdout}{done.stderr}")
    return done


def reference_ms() -> float:
    """The machine's reference: the fixed work's time in a fresh interpreter."""
    done = subprocess.run(
        [sys.executable, "-c", REFERENCE_WORK], capture_output=True, text=True, check=True
    )
    return float(done.stdout)


def main() -> None:
    samples: dict[str, list[float]] = {}
    with stealth_browser_home("bench-warm-open-") as (env, browser_id):
        command = [*CLI, "--verbose", "--session", "warm", "browser", "open", browser_id]
        try:
            run([*command, URL], env)  # the session's server and browser start here
            for round_number in range(ROUNDS):
                started = time.perf_counter()
                done = run([*command, f"{URL}page-{round_number}"], env)
                samples.setdefault("(command wall time)", []).append(
                    (time.perf_counter() - started) * 1000
                )
                if not json.loads(done.stdout)["reused"]:
                    raise RuntimeError("the warm open did not reuse the running browser")
                for stage, elapsed in stages_of(done.stderr).items():
                    samples.setdefault(stage, []).append(elapsed)
                samples.setdefault("(machine reference)", []).append(reference_ms())
        finally:
            stop("warm")

    for stage, values in samples.items():
        print(f"{stage:36s} {statistics.median(values):8.2f} ms")
    handler = statistics.median(samples["open_browser"])
    verdict = "ok" if handler < GOAL_MS else "above goal"
    print(f"warm open, the handler's own record  {handler:8.2f} ms"
          f"    goal < {GOAL_MS} ms  {verdict}")  # fmt: skip
    print(f"load average (1 min) at the end       {os.getloadavg()[0]:8.2f}")


if __name__ == "__main__":
    main()
