"""The client of a session's browser server: one request per connection on its Unix socket."""

from __future__ import annotations

import asyncio
import os
import socket
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tide_loom_cli.session.actions import Action
from tide_loom_cli.session.errors import SessionProtocolError
from tide_loom_cli.session.protocol import MAX_LINE_BYTES, decode_message, encode_message

_PEER_CREDENTIALS = struct.Struct("3i")  # pid, uid, gid


@dataclass(frozen=True, slots=True)
class Peer:
    """Who listens on the socket, as the kernel recorded it when the listener was made."""

    pid: int
    uid: int


@dataclass(frozen=True, slots=True)
class SessionReply:
    """The server's answer: ``data`` when ``ok``, else ``error`` ("message", "code", "name",
    "data"); ``warnings``: what the request met that the user should know; ``peer``: the
    process that answered."""

    ok: bool
    data: dict[str, Any] | None = None
    error: dict[str, Any] | None = None
    peer: Peer | None = None
    warnings: tuple[str, ...] = ()


def _reply_of(message: dict[str, Any], peer: Peer) -> SessionReply:
    ok, data, error = message.get("ok"), message.get("data"), message.get("error")
    warnings = message.get("warnings", [])
    if not isinstance(ok, bool):
        raise ValueError('"ok" must be true or false')
    if data is not None and not isinstance(data, dict):
        raise ValueError('"data" must be an object')
    if error is not None and not isinstance(error, dict):
        raise ValueError('"error" must be an object')
    if not isinstance(warnings, list) or not all(isinstance(w, str) for w in warnings):
        raise ValueError('"warnings" must be a list of texts')
    return SessionReply(ok=ok, data=data, error=error, peer=peer, warnings=tuple(warnings))


def peer_of(sock: socket.socket) -> Peer:
    """The process at the other end of a connected Unix socket."""
    raw = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _PEER_CREDENTIALS.size)
    pid, uid, _ = _PEER_CREDENTIALS.unpack(raw)
    return Peer(pid=pid, uid=uid)


class SessionClient:
    """Speaks to the browser server of ``session_name`` on behalf of one browser key.

    Every failure to exchange raises an ``OSError`` (the server is gone: ``FileNotFoundError``
    or ``ConnectionRefusedError``; it hung up: ``ConnectionResetError``; its answer is unreadable:
    ``SessionProtocolError``) or ``TimeoutError``.
    """

    def __init__(self, *, session_name: str, browser_key: str, socket_path: Path) -> None:
        self.session_name = session_name
        self.browser_key = browser_key
        self.socket_path = socket_path

    def __repr__(self) -> str:
        return (
            f"SessionClient(session_name={self.session_name!r}, socket={str(self.socket_path)!r})"
        )

    async def send(
        self,
        action: str,
        *,
        params: dict[str, Any] | None = None,
        intent: str | None = None,
        meta: dict[str, Any] | None = None,
        timeout: float | None = None,
    ) -> SessionReply:
        """Send ``action`` and return the server's answer; ``timeout`` bounds the whole exchange,
        connecting included (none waits as long as the server takes)."""
        request = {
            "action": action,
            "session_name": self.session_name,
            "browser_key": self.browser_key,
            "params": params,
            "intent": intent,
            "meta": meta,
        }
        wait = asyncio.timeout(timeout)
        try:
            async with wait:
                return await self._exchange(encode_message(request))
        except TimeoutError:
            if not wait.expired():
                raise
            # The wait's own error says nothing; the caller shows this line to the user.
            raise TimeoutError(
                f'no answer from session "{self.session_name}"\'s server within {timeout:g} s'
                + self._goes_on(action)
            ) from None

    def _goes_on(self, action: str) -> str:
        """What the server still does once its caller stopped waiting, and what the user can do
        about it: an open's start goes on (a first one may download the browser's binaries)."""
        if action != Action.OPEN:
            return ""
        return (
            "; the start goes on in that session's server: the same `browser open` again picks "
            f"it up, and `tide-loom session close {self.session_name}` ends it"
        )

    async def _exchange(self, request: bytes) -> SessionReply:
        # On the loop's own socket calls: an open makes three exchanges, and a stream's reader,
        # writer and closing handshake cost more than the exchange itself.
        loop = asyncio.get_running_loop()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.setblocking(False)
            await loop.sock_connect(sock, os.fspath(self.socket_path))
            peer = peer_of(sock)
            await loop.sock_sendall(sock, request)
            line = await self._read_line(loop, sock)
        if not line.endswith(b"\n"):
            raise ConnectionResetError(
                f'The browser server of session "{self.session_name}" closed the connection '
                "without answering."
            )
        try:
            return _reply_of(decode_message(line), peer)
        except ValueError as exc:
            raise SessionProtocolError(self._unreadable(exc)) from exc

    async def _read_line(self, loop: asyncio.AbstractEventLoop, sock: socket.socket) -> bytes:
        """The answer up to its newline, or what came before the server hung up."""
        received = bytearray()
        while not received.endswith(b"\n"):
            chunk = await loop.sock_recv(sock, 1 << 16)
            if not chunk:
                break
            received += chunk
            if len(received) > MAX_LINE_BYTES:
                raise SessionProtocolError(
                    self._unreadable(ValueError(f"the answer is over {MAX_LINE_BYTES} bytes"))
                )
        return bytes(received)

    def _unreadable(self, exc: Exception) -> str:
        return (
            f'The answer of the browser server of session "{self.session_name}" cannot be read: '
            f"{exc}"
        )
