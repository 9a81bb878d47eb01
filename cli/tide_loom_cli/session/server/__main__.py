"""Runs one session's browser server until it is told to stop.

    python -m tide_loom_cli.session.server --session=NAME

The client's root is the folder its launcher holds open for it (``ROOT_FD_ENV``), else the one
``TIDE_LOOM_HOME`` names; the server holds it for its whole life. Files the server creates are
owner-only. A server started ahead of its open (see ``readiness``) has its modules loaded
before it is told to begin, and only then opens the session's log as its output.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import sys
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.processes import end_children_with_this_process
from tide_loom_kernel.infrastructure.runtime.run_logs import open_run_log

from tide_loom_cli.conf.paths import hold_root
from tide_loom_cli.session.paths import session_paths
from tide_loom_cli.session.readiness import (
    take_go_fd,
    take_ready_fd,
    take_root_fd,
    wait_for_go,
)
from tide_loom_cli.session.server.faults import FAULTS_ENV
from tide_loom_cli.session.server.load_ahead import load_ahead
from tide_loom_cli.session.server.server import SessionServer


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tide_loom_cli.session.server")
    parser.add_argument("--session", required=True, help="the session's name")
    args = parser.parse_args(argv)
    # Its files are found where the root is, should it be moved while this runs: the very
    # folder its launcher checked, where it was given one.
    hold_root(take_root_fd(os.environ))
    paths = session_paths(args.session)
    go_fd = take_go_fd(os.environ)
    if go_fd is not None:
        load_ahead()
        if not wait_for_go(go_fd):
            return 0  # not needed after all: nothing of the session was touched
    os.umask(0o077)
    if go_fd is not None:
        _write_output_to(paths.log)
    # The browser, its gateway and its kernel end with this server, even when it is killed.
    end_children_with_this_process()
    logging.basicConfig(
        level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s"
    )
    server = SessionServer(
        paths,
        faults_allowed=os.environ.get(FAULTS_ENV) == "1",
        ready_fd=take_ready_fd(os.environ),
    )
    asyncio.run(server.serve())
    return 0


def _write_output_to(log: Path) -> None:
    """Send this process's stdout and stderr to the end of ``log``, as a server's launcher
    does for a server it starts at once (nowhere else, where the log cannot be kept)."""
    fd = open_run_log(log)
    if fd is None:
        return
    try:
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
            os.dup2(fd, stream.fileno())
    finally:
        os.close(fd)


if __name__ == "__main__":
    sys.exit(main())
