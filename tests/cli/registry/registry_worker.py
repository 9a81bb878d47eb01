"""One writer process of the registry concurrency tests.

    python registry_worker.py JOB REGISTRY_PATH GO_FILE WORKER_INDEX COUNT

Waits until GO_FILE exists, so that all writers start together, then does JOB COUNT times.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

from tide_loom_cli.registry import Registry
from tide_loom_cli.registry_migration import migrate_if_needed

SHARED_FIELDS = ("name", "desc", "mode", "dynamic_proxy")


def _wait_for(go: Path) -> None:
    deadline = time.monotonic() + 60
    while not go.exists():
        if time.monotonic() > deadline:
            sys.exit("the start signal never came")
        time.sleep(0.005)


def main(job: str, registry_path: str, go: str, worker: int, count: int) -> None:
    _wait_for(Path(go))
    registry = Registry(registry_path=registry_path)
    if job == "create":
        for index in range(count):
            browser = registry.create_browser(type="chrome", name=f"w{worker}-{index}")
            registry.update_browser(browser.id, desc=f"desc w{worker}-{index}")
            registry.upsert_profile(path=f"/profiles/w{worker}/{index}", browser_name="Chrome")
    elif job == "field":
        field = SHARED_FIELDS[worker]
        for index in range(count):
            registry.update_browser("shared", **{field: f"{field}-{index}"})
    elif job == "migrate":
        migrate_if_needed(
            registry_path=Path(registry_path),
            kernel_list_fn=lambda: [{"id": "srv-1", "name": "from server"}],
        )
    else:
        sys.exit(f"unknown job {job!r}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
