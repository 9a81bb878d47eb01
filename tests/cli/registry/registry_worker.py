"""One writer process of the registry concurrency tests.

    python registry_worker.py JOB REGISTRY_PATH GO_FILE WORKER_INDEX COUNT

Waits until GO_FILE exists, so that all writers start together, then does JOB COUNT times.
"""

from __future__ import annotations

import sys
from pathlib import Path

from tide_loom_cli.registry import Registry
from tide_loom_cli.registry_migration import migrate_if_needed

# Run as a script: the shared test helpers import as `support`, as in the tests.
sys.path.append(str(Path(__file__).resolve().parents[2]))
from support.workers import wait_for_the_start  # noqa: E402

SHARED_FIELDS = ("name", "desc", "mode", "dynamic_proxy")


def main(job: str, registry_path: str, go: str, worker: int, count: int) -> None:
    wait_for_the_start(go)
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
