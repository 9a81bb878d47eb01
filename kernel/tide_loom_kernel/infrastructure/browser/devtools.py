"""A browser's DevTools endpoint on 127.0.0.1, spoken to over its browser-wide WebSocket: enough
to call a method and read its answer (``Browser.close`` at a session's end, for one).

The WebSocket that ``/json/version`` names (read as the health check reads it) is spoken with
the standard library: one short exchange needs no WebSocket package. Messages from the browser
are unmasked frames, ours are masked, as the protocol asks of a client.
"""

from __future__ import annotations

import asyncio
import base64
import contextlib
import itertools
import json
import os
import struct
from typing import Any

_HOST = "127.0.0.1"
_MAX_HEADER_BYTES = 64 * 1024
_MAX_MESSAGE_BYTES = 64 * 1024 * 1024
_TEXT, _CLOSE, _PING, _PONG, _CONTINUATION = 0x1, 0x8, 0x9, 0xA, 0x0


class DevToolsError(ConnectionError):
    """The endpoint could not be reached, or did not speak DevTools as a browser does."""


class DevToolsConnection:
    """One WebSocket connection to the browser target of the DevTools endpoint on ``port``."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._reader = reader
        self._writer = writer
        self._ids = itertools.count(1)

    @classmethod
    async def open(cls, port: int) -> DevToolsConnection:
        """Connect to the browser target named by ``/json/version``; ``DevToolsError`` where
        there is none (nothing listens, no WebSocket, not a browser's answer)."""
        # Here, not at the top: a caller that never speaks to a browser loads no HTTP client.
        from tide_loom_kernel.infrastructure.browser.cdp_healthcheck import read_devtools_version

        version = await read_devtools_version(port)
        if not version.healthy:
            raise DevToolsError(f"DevTools on port {port} names no browser: {version.error}")
        url = version.websocket_url or ""
        prefix = "ws://"
        if not url.startswith(prefix) or "/" not in url[len(prefix) :]:
            raise DevToolsError(f"DevTools on port {port} names no browser WebSocket")
        # Only the path is taken from the answer: the connection stays on the loopback port.
        path = "/" + url[len(prefix) :].split("/", 1)[1]
        reader, writer = await _connect(port)
        try:
            key = base64.b64encode(os.urandom(16)).decode("ascii")
            writer.write(
                (
                    f"GET {path} HTTP/1.1\r\nHost: {_HOST}:{port}\r\nUpgrade: websocket\r\n"
                    f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n"
                ).encode("ascii")
            )
            await writer.drain()
            status = await _read_status(reader)
            if status != 101:
                raise DevToolsError(f"DevTools on port {port} refused the WebSocket ({status})")
        except BaseException:
            writer.close()
            raise
        return cls(reader, writer)

    async def call(self, method: str, params: dict[str, Any] | None = None) -> dict[str, Any]:
        """Send ``method`` and return its result; ``DevToolsError`` for an error answer or a
        connection that ends first."""
        answer = await self.exchange(method, params)
        if answer is None:
            raise DevToolsError(f"DevTools closed the connection before answering {method}")
        return answer

    async def exchange(
        self, method: str, params: dict[str, Any] | None = None
    ) -> dict[str, Any] | None:
        """Send ``method``: its result, or none when the browser closed the connection first
        (events that come meanwhile are passed over); ``DevToolsError`` for an error answer."""
        message_id = next(self._ids)
        message = {"id": message_id, "method": method, "params": params or {}}
        await self._send(_TEXT, json.dumps(message).encode("utf-8"))
        while True:
            answer = await self._receive()
            if answer is None:
                return None
            if isinstance(answer, dict) and answer.get("id") == message_id:
                if "error" in answer:
                    raise DevToolsError(f"DevTools refused {method}: {answer['error']}")
                result = answer.get("result")
                return result if isinstance(result, dict) else {}

    async def close(self) -> None:
        self._writer.close()
        with contextlib.suppress(OSError):
            await self._writer.wait_closed()

    async def _send(self, opcode: int, payload: bytes) -> None:
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
        self._writer.write(head + mask + masked)
        await self._writer.drain()

    async def _receive(self) -> Any:
        """The next message, decoded; none once the browser closes the connection."""
        parts: list[bytes] = []
        size = 0
        while True:
            try:
                first, second = await self._reader.readexactly(2)
                length = second & 0x7F
                if length == 126:
                    (length,) = struct.unpack("!H", await self._reader.readexactly(2))
                elif length == 127:
                    (length,) = struct.unpack("!Q", await self._reader.readexactly(8))
                mask = await self._reader.readexactly(4) if second & 0x80 else b""
                if size + length > _MAX_MESSAGE_BYTES:
                    raise DevToolsError("DevTools sent a message over the size limit")
                payload = await self._reader.readexactly(length)
            except (asyncio.IncompleteReadError, ConnectionError):
                return None
            if mask:
                payload = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
            opcode = first & 0x0F
            if opcode == _CLOSE:
                return None
            if opcode == _PING:
                await self._send(_PONG, payload)
                continue
            if opcode not in (_TEXT, _CONTINUATION):
                continue
            parts.append(payload)
            size += length
            if first & 0x80:  # the last frame of the message
                try:
                    return json.loads(b"".join(parts))
                except ValueError:
                    parts, size = [], 0


async def call_browser(port: int, method: str, params: dict[str, Any] | None = None) -> dict:
    """One call on the browser target of the DevTools endpoint on ``port``."""
    connection = await DevToolsConnection.open(port)
    try:
        return await connection.call(method, params)
    finally:
        await connection.close()


async def ask_browser_to_close(port: int) -> None:
    """``Browser.close``: the browser saves what it holds (cookies, session) and ends as a user's
    close ends it. ``DevToolsError`` where the endpoint does not take it; a browser that closes
    the connection rather than answer has taken it."""
    connection = await DevToolsConnection.open(port)
    try:
        await connection.exchange("Browser.close")
    finally:
        await connection.close()


async def _connect(port: int) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    try:
        return await asyncio.open_connection(_HOST, int(port), limit=_MAX_HEADER_BYTES)
    except OSError as exc:
        raise DevToolsError(f"DevTools on port {port} cannot be reached: {exc}") from exc


async def _read_status(reader: asyncio.StreamReader) -> int:
    """The status of the WebSocket upgrade's answer; its header fields are not needed."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError) as exc:
        raise DevToolsError("DevTools gave no HTTP answer") from exc
    fields = head.decode("latin-1").split("\r\n", 1)[0].split(" ", 2)
    if len(fields) < 2 or not fields[1].isdigit():
        raise DevToolsError("DevTools gave no HTTP answer")
    return int(fields[1])
