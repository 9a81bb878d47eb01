"""Questions the daemon asks about a session's browser runtime."""

from __future__ import annotations

from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.process_util import same_process

from tide_loom_cli.command_daemon.session.state_store import BrowserRuntimeRecord


def _runtime_server_stopped(record: BrowserRuntimeRecord) -> bool:
    """Whether the session server that runs this runtime is gone: its process has ended (a pid
    that now runs another process, or one recorded without its start time, counts as ended) or
    its socket has been removed."""
    if not same_process(record.server_pid, record.server_started):
        return True
    return not (record.server_socket and Path(record.server_socket).is_socket())
