"""Session servers that an earlier build started.

Their ``server.json`` (as the runtime record and the lease they wrote) holds no start time, so
the pid it records proves nothing by itself. Such a server proves itself on the session's socket
instead: the socket lies in this user's owner-only folder, and the process listening there, by
the kernel's account of the connection, is the one that ``server.json`` names and says so. That
server is asked over the socket to shut down (stopping its browser as every stop does) and its
end awaited, so a launch never starts a second server, and a second browser on the same profile,
beside it. The earlier build named a session's files after the root as the command spelled it,
links and ``..`` kept, so a root reached through a link keeps them apart from the session's own.
"""

from __future__ import annotations

import os
import stat
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.ending import (
    EndWaits,
    HeldProcess,
    end_process,
    has_ended,
)
from tide_loom_kernel.infrastructure.runtime.files import is_own_private_dir

from tide_loom_cli.conf.paths import root_as_spelled
from tide_loom_cli.file_locks import exclusive_file_lock_async
from tide_loom_cli.session.client import SessionClient
from tide_loom_cli.session.layout import ServerInfo, read_server_info, remove_server_files
from tide_loom_cli.session.paths import SessionPaths, session_paths_by_spelling

_ASK_TIMEOUT = 2.0


async def end_earlier_build_server(paths: SessionPaths, info: ServerInfo, timeout: float) -> bool:
    """Shut down the live server of an earlier build that ``info`` names, once it has proved
    itself (SIGTERM, then SIGKILL, only when it has not ended ``timeout`` seconds after it was
    asked); returns whether there was one. Anything else is left alone."""
    if info.process_started is not None or not _in_own_folder(paths, Path(info.socket)):
        return False
    try:
        # Held before it is asked: if it is still there after answering, it is the process
        # that answered, whatever pid numbers do meanwhile.
        pidfd = os.pidfd_open(info.pid)
    except OSError:
        return False  # gone, or no pid descriptors here to hold it by
    try:
        client = SessionClient(
            session_name=paths.session_name, browser_key="", socket_path=Path(info.socket)
        )
        if not await _answers_as(client, info.pid) or has_ended(pidfd):
            return False
        await end_process(
            HeldProcess(pidfd, info.pid),
            EndWaits(close=timeout, term=timeout),
            ask=lambda: client.send("shutdown", timeout=_ASK_TIMEOUT),
        )
        return True
    finally:
        os.close(pidfd)


async def end_earlier_build_server_by_spelling(paths: SessionPaths, timeout: float) -> bool:
    """As ``end_earlier_build_server``, for the server of ``paths``'s session whose files the
    earlier build named after the root as spelled here, where that name differs; its files go
    with it. Returns whether there was one."""
    earlier = session_paths_by_spelling(paths.session_name, root_as_spelled())
    if earlier.directory == paths.directory or read_server_info(earlier) is None:
        return False
    async with exclusive_file_lock_async(earlier.launch_lock):
        info = read_server_info(earlier)
        if info is None or not await end_earlier_build_server(earlier, info, timeout):
            return False
        remove_server_files(earlier, info)
        return True


def _in_own_folder(paths: SessionPaths, socket: Path) -> bool:
    """Whether ``socket`` is the session's socket (its name carries the root and the session)
    in a folder nobody but this user can change."""
    try:
        info = socket.lstat()
    except OSError:
        return False
    return (
        socket.name == paths.socket_name
        and stat.S_ISSOCK(info.st_mode)
        and info.st_uid == os.getuid()
        and is_own_private_dir(socket.parent, exact=True)
    )


async def _answers_as(client: SessionClient, pid: int) -> bool:
    try:
        reply = await client.send("ping", timeout=_ASK_TIMEOUT)
    except (OSError, TimeoutError):
        return False
    peer = reply.peer
    said = (reply.data or {}).get("pid")
    return reply.ok and peer is not None and peer.uid == os.getuid() and peer.pid == pid == said
