"""Questions the daemon asks about a session's browser runtime."""

from __future__ import annotations

from pathlib import Path

from tide_loom_cli.command_daemon.session.state_store import BrowserRuntimeRecord
from tide_loom_cli.session.server_process import is_recorded_server


def runtime_server_stopped(record: BrowserRuntimeRecord) -> bool:
    """Whether the session server that runs this runtime is gone: its process has ended (a pid
    that now runs another process, or one recorded in another boot or without its start time,
    counts as ended) or its socket has been removed."""
    if not is_recorded_server(
        record.server_pid, record.server_started, record.boot_id, record.session_name
    ):
        return True
    return not (record.server_socket and Path(record.server_socket).is_socket())


# The portal module imports it by this name.
_runtime_server_stopped = runtime_server_stopped
