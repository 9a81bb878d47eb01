"""Runs one session's browser server until it is told to stop.

    python -m tide_loom_cli.session.server --session=NAME

The client's root comes from ``TIDE_LOOM_HOME`` (the launcher sets it). Files the server creates
are owner-only.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import sys

from tide_loom_kernel.infrastructure.runtime.processes import end_children_with_this_process

from tide_loom_cli.session.layout import session_paths
from tide_loom_cli.session.readiness import take_ready_fd
from tide_loom_cli.session.server.faults import FAULTS_ENV
from tide_loom_cli.session.server.server import SessionServer


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tide_loom_cli.session.server")
    parser.add_argument("--session", required=True, help="the session's name")
    args = parser.parse_args(argv)
    os.umask(0o077)
    # The browser, its gateway and its kernel end with this server, even when it is killed.
    end_children_with_this_process()
    logging.basicConfig(
        level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s"
    )
    server = SessionServer(
        session_paths(args.session),
        faults_allowed=os.environ.get(FAULTS_ENV) == "1",
        ready_fd=take_ready_fd(os.environ),
    )
    asyncio.run(server.serve())
    return 0


if __name__ == "__main__":
    sys.exit(main())
