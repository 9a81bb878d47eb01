"""The command line and environment a session server's process is started with.

Light to load: the console script starts a server ahead before it loads anything else.
"""

from __future__ import annotations

import sys
from collections.abc import Mapping

from tide_loom_kernel.infrastructure.runtime.process_util import runs_arguments, same_process

from tide_loom_cli.command_daemon.request_env import daemon_environ
from tide_loom_cli.conf.env import TIDELOOM_HOME, reading_environ
from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.session.boot import in_this_boot

SERVER_MODULE = "tide_loom_cli.session.server"


def session_argument(session_name: str) -> str:
    # One word, so a name that starts with "-" is still read as the option's value.
    return f"--session={session_name}"


def server_argv(session_name: str) -> list[str]:
    return [sys.executable, "-m", SERVER_MODULE, session_argument(session_name)]


def server_arguments(session_name: str) -> list[str]:
    """The words after the interpreter on a session server's command line."""
    return server_argv(session_name)[1:]


def is_recorded_server(
    pid: int | None, started: str | None, boot_id: str | None, session_name: str
) -> bool:
    """Whether ``pid`` still runs the server of ``session_name`` that a file recorded: in this
    boot, with the start time recorded beside it, running the server's command line."""
    return (
        in_this_boot(boot_id)
        and same_process(pid, started)
        and runs_arguments(pid, server_arguments(session_name))  # type: ignore[arg-type]
    )


def server_environment(server_env: Mapping[str, str] | None) -> dict[str, str]:
    """This process's environment with ``server_env`` laid over it."""
    # The daemon's own variables (those of the open that launches it), never a forwarded
    # command's.
    variables = daemon_environ()
    env = dict(variables)
    with reading_environ(variables):
        root = str(root_dir())
    if server_env:
        env.update({str(key): str(value) for key, value in server_env.items()})
    # The server must see the same root as this process, whatever the caller's environment says.
    env[TIDELOOM_HOME] = root
    return env
