"""Main job, command-line part: the ``tide-loom`` console script against a local stand-in of the
product's server (``tide_loom_kernel.standin.server`` on 127.0.0.1).

In a fresh tide-loom root of its own, it creates a stealth browser (on the server first) and a
chrome browser, lists them, opens the stealth browser in a session (a session server process
starts it: the stand-in browser runs), lists them again (running in that session), stops the
session, and deletes both, printing each command line and its JSON output. Every command runs
as its own process, as a user would run it. Then it forwards one command, `proxy.regions`, as a
client's command daemon hands it on: the daemon's dispatcher (courier) runs it under the
request's variables, and its answer is printed.
"""

from __future__ import annotations

import asyncio
import json
import os
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

from tide_loom_kernel.config import KERNEL_ROOT_ENV
from tide_loom_kernel.infrastructure.runtime.files import PRIVATE_FILE_MODE, atomic_write_text
from tide_loom_kernel.standin.server import StandInServer

from tide_loom_cli.command_daemon.downloads import CACHE_DIR_ENV
from tide_loom_cli.conf.env import TIDELOOM_API_KEY, TIDELOOM_HOME, TIDELOOM_SERVER_URL
from tide_loom_cli.session.launcher import stop_browser_server

TOUR_API_KEY = "tour-account-key"
TOUR_SESSION = "tour"
_COMMAND_TIMEOUT_SECONDS = 120


class TourStepFailed(Exception):
    """A command of the tour ended with a non-zero status."""


def _console_script() -> str:
    return str(Path(sys.executable).parent / "tide-loom")


def _environment(home: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in (TIDELOOM_API_KEY, TIDELOOM_SERVER_URL)}
    env[TIDELOOM_HOME] = str(home)
    env["NO_PROXY"] = "127.0.0.1,localhost"
    # The opened browser's binaries and runtime files stay inside the tour's root.
    env[KERNEL_ROOT_ENV] = str(home / "kernel")
    env[CACHE_DIR_ENV] = str(home / "download-cache")
    return env


def _run(env: dict[str, str], *args: str) -> Any:
    """Run ``tide-loom args``, print the command and its output; returns the parsed JSON."""
    print(f"$ tide-loom {shlex.join(args)}")
    done = subprocess.run(
        [_console_script(), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=_COMMAND_TIMEOUT_SECONDS,
        check=False,
    )
    print(done.stdout.rstrip() or "(no output)")
    if done.returncode != 0:
        if done.stderr:
            print(done.stderr.rstrip(), file=sys.stderr)
        raise TourStepFailed(f"tide-loom {shlex.join(args)} exited with {done.returncode}")
    return json.loads(done.stdout)


def _forward(env: dict[str, str], command: str) -> None:
    """``command`` as the command daemon gets it from a client, with the client's variables:
    courier runs it under them and answers."""
    from tide_loom_cli.command_daemon.courier import handle_forwarded_command
    from tide_loom_cli.models import ErrorResponse

    print(f"(forwarded to the command daemon's dispatcher) {command}")
    answer = handle_forwarded_command(command, {"globals": {}, "env": env})
    print(answer.model_dump_json(indent=2))
    if isinstance(answer, ErrorResponse):
        raise TourStepFailed(f"the forwarded {command} failed: {answer.error}")


def _stop_session(env: dict[str, str]) -> None:
    """Stops the tour session's server, and with it the browser it opened."""
    print(f"(stopping session {TOUR_SESSION!r} and its browser)")
    os.environ.update(env)
    asyncio.run(stop_browser_server(TOUR_SESSION))


def command_tour(home: Path, server: StandInServer) -> None:
    settings = {"api_key": TOUR_API_KEY, "server_url": server.base_url}
    home.mkdir(parents=True, exist_ok=True)
    atomic_write_text(home / "settings.json", json.dumps(settings), mode=PRIVATE_FILE_MODE)
    env = _environment(home)
    stealth = _run(env, "browser", "create", "--type", "stealth", "--name", "Tour stealth",
                   "--desc", "created by the main job", "--dynamic-proxy", "us")  # fmt: skip
    chrome = _run(env, "browser", "create", "--type", "chrome", "--name", "Tour chrome",
                  "--desc", "created by the main job")  # fmt: skip
    _run(env, "browser", "list")
    try:
        _run(env, "--session", TOUR_SESSION, "browser", "open", stealth["id"],
             "https://example.org/")  # fmt: skip
        _run(env, "browser", "list")
    finally:
        _stop_session(env)
    for created in (stealth, chrome):
        _run(env, "browser", "delete", created["id"])
    _forward(env, "proxy.regions")
    print(f"browsers left on the stand-in server: {server.browser_resources.ids()}")


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="tide-loom-tour-") as scratch:
        with StandInServer() as server:
            print(f"stand-in server at {server.base_url}")
            try:
                command_tour(Path(scratch) / "home", server)
            except TourStepFailed as failed:
                print(f"command-line tour failed: {failed}", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
