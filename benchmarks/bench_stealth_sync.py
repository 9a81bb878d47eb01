"""Wall time of `tide-loom browser list` that brings many server browsers into the registry,
each run a fresh process, interleaved, medians.

For 3,000 and for 10,000 browsers on the stand-in server, three runs are timed:
- a first sync: a new tide-loom root, so the registry is created and every browser is new;
- a repeat sync: the same browsers, already in the registry and unchanged on the server;
- a keyless list: the same registry listed without an API key, so nothing is synced.

Figures, each next to its goal: a repeat sync within 3x the keyless list of the same size, a
first sync within 6x. Output goes to a pipe, as when a script reads it. Figures are noisy while
the machine is busy: compare them run against run, not against a fixed time.
"""

import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tide_loom_kernel.standin.server import StandInServer

RUNS = int(os.environ.get("BENCH_RUNS", "5"))
SIZES = tuple(int(n) for n in os.environ.get("BENCH_SIZES", "3000,10000").split(","))
REPEAT_GOAL = 3.0
FIRST_GOAL = 6.0
API_KEY = "bench-account-key"
TIDE_LOOM = str(Path(sys.executable).parent / "tide-loom")


def run_env(home: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("TIDE_LOOM_")}
    env.pop("PYTHONDONTWRITEBYTECODE", None)  # compiled modules cached, as a user's are
    env["TIDE_LOOM_HOME"] = str(home)
    return env


def write_settings(home: Path, server_url: str, *, with_key: bool) -> None:
    home.mkdir(parents=True, exist_ok=True)
    settings = {"server_url": server_url, **({"api_key": API_KEY} if with_key else {})}
    (home / "settings.json").write_text(json.dumps(settings))


def list_browsers(home: Path) -> float:
    """Seconds one `browser list` takes; checks that it listed without a word on stderr."""
    started = time.perf_counter()
    ran = subprocess.run(
        [TIDE_LOOM, "browser", "list"], capture_output=True, cwd="/", env=run_env(home)
    )
    elapsed = time.perf_counter() - started
    if ran.returncode != 0 or ran.stderr:
        raise SystemExit(f"browser list failed ({ran.returncode}): {ran.stderr.decode()[-2000:]}")
    return elapsed


def registry_file(home: Path) -> Path:
    return home / "registry.db"


def keyless_copy(synced: Path, keyless: Path, server_url: str) -> None:
    """``keyless``: the synced registry with its browsers tied to no key, and no key set."""
    write_settings(keyless, server_url, with_key=False)
    shutil.copy(registry_file(synced), registry_file(keyless))
    with sqlite3.connect(registry_file(keyless)) as conn:
        conn.execute("UPDATE browsers SET api_key_hash = NULL")
    conn.close()


def measure(size: int, scratch: Path) -> dict[str, float]:
    with StandInServer() as server:
        server.api_key = API_KEY
        for number in range(size):
            server.browser_resources.add(
                name=f"browser {number:05d}",
                description=f"benchmark browser number {number}",
                proxy_type=number % 3,
                proxy_region="us" if number % 3 == 0 else None,
            )
        synced, keyless = scratch / f"synced-{size}", scratch / f"keyless-{size}"
        write_settings(synced, server.base_url, with_key=True)
        list_browsers(synced)  # the first sync of this root: file cache, compiled modules
        if not registry_file(synced).exists():
            raise SystemExit(f"no registry at {registry_file(synced)}")
        keyless_copy(synced, keyless, server.base_url)
        list_browsers(keyless)
        samples: dict[str, list[float]] = {"first": [], "repeat": [], "keyless": []}
        for run in range(RUNS):
            fresh = scratch / f"first-{size}-{run}"
            write_settings(fresh, server.base_url, with_key=True)
            samples["first"].append(list_browsers(fresh))
            shutil.rmtree(fresh)
            samples["repeat"].append(list_browsers(synced))
            samples["keyless"].append(list_browsers(keyless))
    return {name: statistics.median(times) for name, times in samples.items()}


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="bench-stealth-sync-") as scratch:
        for size in SIZES:
            times = measure(size, Path(scratch))
            for name in ("first", "repeat", "keyless"):
                label = f"{size} browsers, {name} list"
                print(f"{label:<40} {times[name] * 1000:9.1f} ms")
            for name, goal in (("repeat", REPEAT_GOAL), ("first", FIRST_GOAL)):
                ratio = times[name] / times["keyless"]
                verdict = "ok" if ratio <= goal else "above goal"
                label = f"{size} browsers, {name} / keyless"
                print(f"{label:<40} {ratio:9.2f}    goal <= {goal:<4} {verdict}")


if __name__ == "__main__":
    main()
