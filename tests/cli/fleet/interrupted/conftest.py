"""Fixtures of the interrupted and concurrent command tests: a source profile to import and
the `browser create --source-profile` process that imports it."""

from __future__ import annotations

import os
import signal
import subprocess
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path

import pytest
from support.command_line import as_typed_at_a_terminal, console_script
from support.console_script import run_console_script
from support.polling import wait_until
from support.processes import started_processes
from tide_loom_kernel.standin.server import Answer

from .killed_create import NAME


@pytest.fixture
def source_profile(fleet, chrome_home, server_account) -> tuple[Path, str]:
    """A local Chrome profile with one cookie: its path and its profile id."""
    path = chrome_home.add_profile("Default", name="Personal", cookies=[("shop.example", "sid")])
    profile_id = fleet._get_registry().upsert_profile(path=path, browser_name="Chrome")["id"]
    return path, profile_id


@pytest.fixture
def create_process() -> Iterator[Callable[..., subprocess.Popen]]:
    """`create_process(type, profile_id, prefix=())`: the console script creating NAME from the
    profile (none: from no profile), its command line after `prefix` (a program it runs
    under)."""
    with started_processes() as started:

        def start(browser_type: str, profile_id: str | None, prefix: Sequence[str] = ()):
            source = ["--source-profile", profile_id] if profile_id is not None else []
            command = [*prefix, str(console_script()), "browser", "create", "--type",
                       browser_type, "--name", NAME, "--desc", "", *source]  # fmt: skip
            process = subprocess.Popen(
                command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ)
            )
            started.append(process)
            return process

        yield start


@pytest.fixture
def killed_at_the_server(server_account, source_profile, create_process):
    """`kill(server_made=False, import_profile=False, signum=SIGKILL)`: a stealth create of NAME
    stopped while the server holds its answer, by `signum` (SIGINT: Ctrl-C at a terminal; SIGKILL:
    `kill -9`); the server has made the browser when `server_made`. Returns what the create
    printed on stderr; the server's answers are back to normal afterwards."""
    assert run_console_script("browser", "list").exit_code == 0

    def kill(server_made=False, import_profile=False, signum=signal.SIGKILL) -> str:
        server_account.set_answer("browser_create", Answer.hang())
        profile = source_profile[1] if import_profile else None
        process = create_process("stealth", profile, prefix=as_typed_at_a_terminal())
        wait_until(lambda: server_account.browser_resources.received("browser_create"))
        if server_made:  # made, and the answer on its way when the create stops
            server_account.browser_resources.add(name=NAME)
        process.send_signal(signum)
        _, stderr = process.communicate(timeout=60)
        if signum == signal.SIGKILL:
            assert process.returncode == -signal.SIGKILL
        server_account.reset_answers()
        return stderr.decode()

    return kill
