"""The client of a session's browser server: one request per connection on its Unix socket."""

from __future__ import annotations

import asyncio
import contextlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tide_loom_cli.session.errors import SessionProtocolError
from tide_loom_cli.session.protocol import MAX_LINE_BYTES, decode_message, encode_message


@dataclass(frozen=True, slots=True)
class SessionReply:
    """The server's answer: ``data`` when ``ok``, else ``error`` ("message", "code", "name",
    "data")."""

    ok: bool
    data: dict[str, Any] | None = None
    error: dict[str, Any] | None = None


def _reply_of(message: dict[str, Any]) -> SessionReply:
    ok, data, error = message.get("ok"), message.get("data"), message.get("error")
    if not isinstance(ok, bool):
        raise ValueError('"ok" must be true or false')
    if data is not None and not isinstance(data, dict):
        raise ValueError('"data" must be an object')
    if error is not None and not isinstance(error, dict):
        raise ValueError('"error" must be an object')
    return SessionReply(ok=ok, data=data, error=error)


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
        async with asyncio.timeout(timeout):
            return await self._exchange(encode_message(request))

    async def _exchange(self, request: bytes) -> SessionReply:
        reader, writer = await asyncio.open_unix_connection(self.socket_path, limit=MAX_LINE_BYTES)
        try:
            writer.write(request)
            await writer.drain()
            try:
                line = await reader.readline()
            except ValueError as exc:  # over the line limit
                raise SessionProtocolError(self._unreadable(exc)) from exc
        finally:
            writer.close()
            with contextlib.suppress(OSError):
                await writer.wait_closed()
        if not line.endswith(b"\n"):
            raise ConnectionResetError(
                f'The browser server of session "{self.session_name}" closed the connection '
                "without answering."
            )
        try:
            return _reply_of(decode_message(line))
        except ValueError as exc:
            raise SessionProtocolError(self._unreadable(exc)) from exc

    def _unreadable(self, exc: Exception) -> str:
        return (
            f'The answer of the browser server of session "{self.session_name}" cannot be read: '
            f"{exc}"
        )
