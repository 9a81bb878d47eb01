"""One process of the session state concurrency tests.

    python state_worker.py JOB GO_FILE WORKER_INDEX COUNT

Waits until GO_FILE exists, so that all workers start together, then does JOB COUNT times:
"count" adds one to a shared runtime record's counter (its ``cdp_port``) under the record's
lock; "opens" marks its own browser keys pending, running and failed in the session registry
and reconciles them; "claim" marks one shared key pending and failed.
"""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.reconcile import reconcile_failed_open
from tide_loom_cli.command_daemon.session.registry import SessionRegistry

# Run as a script: the shared test helpers import as `support`, as in the tests.
sys.path.append(str(Path(__file__).resolve().parents[3]))
from support.workers import wait_for_the_start  # noqa: E402

SHARED_KEY = "stealth:shared"


def _count_once() -> None:
    def add_one(record):
        return record.model_copy(update={"cdp_port": (record.cdp_port or 0) + 1})

    state_store.update_browser_runtime_record(SHARED_KEY, add_one)


def _open_once(worker: int, index: int) -> None:
    registry = SessionRegistry()
    key = f"stealth:w{worker}-{index}"
    common = dict(browser_id=f"w{worker}-{index}", proxy_type=1, proxy_region=None)
    registry.mark_open_pending(
        session_name=f"s{worker}",
        browser_key=key,
        browser_type="stealth",
        url="about:blank",
        proxy_url="http://u:p@h:1",
        static_proxy_id=None,
        **common,
    )
    if index % 2:
        registry.mark_open_running(
            result=None,
            status=None,
            browser_key=key,
            proxy_url=None,
            static_proxy_id=None,
            **common,
        )
    else:
        asyncio.run(reconcile_failed_open(session_name=f"s{worker}", browser_key=key))


def main(job: str, go: str, worker: int, count: int) -> None:
    wait_for_the_start(go)
    for index in range(count):
        if job == "count":
            _count_once()
        elif job == "opens":
            _open_once(worker, index)
        else:
            sys.exit(f"unknown job {job!r}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
