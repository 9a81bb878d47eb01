"""The kernel's end of a browser's IPC channel: a Unix socket server that one browser joins.

Messages are JSON objects, one per line. The kernel listens before it launches the browser; the
browser connects once and opens with a hello (``{"type": "hello", "pid": ..., ...}``, with the
DevTools port it serves under "devtools_port"), which the kernel acknowledges with
``{"type": "hello_ack"}``. Only then does the connection count as accepted. After the handshake,
monitoring reads the browser's messages into an inbox and reports a lost connection to a
callback.
"""

from __future__ import annotations

import asyncio
import contextlib
import inspect
import json
import logging
import os
import socket
import struct
from collections.abc import Callable
from pathlib import Path
from typing import Any

from tide_loom_kernel.infrastructure.runtime.files import ensure_owner_only_dir

logger = logging.getLogger(__name__)

HELLO = "hello"
HELLO_ACK = "hello_ack"

_MAX_MESSAGE_BYTES = 1 << 20


class IpcHandshakeError(ConnectionError):
    """The browser connected but did not complete the handshake."""


class IpcMessageTooLargeError(ConnectionError):
    """The browser sent a line over the size limit; the stream cannot be resynchronised."""


def _encode(message: dict[str, Any]) -> bytes:
    return json.dumps(message, separators=(",", ":")).encode("utf-8") + b"\n"


def _peer_credentials_pid(writer: asyncio.StreamWriter) -> int | None:
    """The pid the kernel recorded for the connecting process (Linux), else None."""
    sock = writer.get_extra_info("socket")
    option = getattr(socket, "SO_PEERCRED", None)
    if sock is None or option is None:
        return None
    try:
        credentials = sock.getsockopt(socket.SOL_SOCKET, option, struct.calcsize("3i"))
    except OSError:
        return None
    pid = struct.unpack("3i", credentials)[0]
    return pid if pid > 0 else None


class BrowserIpcClient:
    def __init__(self, endpoint: str) -> None:
        self.endpoint = str(endpoint)
        self.peer_hello: dict[str, Any] | None = None
        self._peer_credentials_pid: int | None = None
        self._server: asyncio.Server | None = None
        self._connected: asyncio.Future[tuple[asyncio.StreamReader, asyncio.StreamWriter]] | None
        self._connected = None
        self._reader: asyncio.StreamReader | None = None
        self._writer: asyncio.StreamWriter | None = None
        self._monitor_task: asyncio.Task[None] | None = None
        # None marks the end of the connection: no message follows it.
        self._inbox: asyncio.Queue[dict[str, Any] | None] = asyncio.Queue()
        self._closed = False

    def __repr__(self) -> str:
        return f"BrowserIpcClient(endpoint={self.endpoint!r}, connected={self.is_connected})"

    @property
    def is_connected(self) -> bool:
        return self._writer is not None and not self._writer.is_closing()

    @property
    def peer_pid(self) -> int | None:
        """The pid of the process that completed the handshake: the kernel's account of the
        connection where it gives one, else what the hello says; None before the handshake."""
        if self.peer_hello is None:
            return None
        if self._peer_credentials_pid is not None:
            return self._peer_credentials_pid
        pid = self.peer_hello.get("pid")
        return pid if isinstance(pid, int) and not isinstance(pid, bool) else None

    @property
    def peer_devtools_port(self) -> int | None:
        """The DevTools port the browser said in its hello that it serves; None when it named
        none (it could not open one, or was not asked to)."""
        port = (self.peer_hello or {}).get("devtools_port")
        if isinstance(port, int) and not isinstance(port, bool) and 0 < port < 65536:
            return port
        return None

    async def start_server(self) -> None:
        if self._server is not None:
            raise RuntimeError(f"IPC server for {self.endpoint} is already started")
        if os.name != "posix":
            raise OSError(f"IPC endpoint {self.endpoint}: only Unix sockets are supported here")
        path = Path(self.endpoint)
        ensure_owner_only_dir(path.parent)
        with contextlib.suppress(FileNotFoundError):
            if path.is_socket():
                path.unlink()  # left behind by a process that died
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        bound = False
        try:
            try:
                listener.bind(str(path))
            except OSError as exc:
                # The bare "Address already in use" does not say which socket.
                raise OSError(exc.errno, f"IPC endpoint {path}: {exc.strerror}") from exc
            bound = True
            os.chmod(path, 0o600)  # before it listens: nobody else may connect meanwhile
            self._connected = asyncio.get_running_loop().create_future()
            # Not serving yet, this returns without yielding: the server owns the socket as
            # soon as it exists, so a cancellation cannot come between the two.
            self._server = await asyncio.start_unix_server(
                self._on_connection, sock=listener, limit=_MAX_MESSAGE_BYTES, start_serving=False
            )
            await self._server.start_serving()
        except BaseException:
            self._abandon_listener(listener, remove_file=bound)
            raise

    def _abandon_listener(self, listener: socket.socket, *, remove_file: bool) -> None:
        """Undo a ``start_server`` that failed or was cancelled, without awaiting anything."""
        server, self._server = self._server, None
        if server is not None:
            server.close()  # closes the listening socket too
        else:
            listener.close()
        connected, self._connected = self._connected, None
        if connected is not None and connected.done() and connected.exception() is None:
            connected.result()[1].close()  # a browser that got in while serving began
        elif connected is not None:
            connected.cancel()
        if remove_file:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.endpoint)

    async def _on_connection(
        self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter
    ) -> None:
        if self._connected is None or self._connected.done():
            writer.close()  # one browser per endpoint
            return
        self._connected.set_result((reader, writer))

    async def accept_connection(self, timeout: float | None = 30.0) -> None:
        """Wait for the browser to connect and complete the handshake.

        ``TimeoutError`` when that does not happen within ``timeout``; a ``ConnectionError``
        (an ``OSError``) when the browser hangs up or breaks the handshake, or the client is
        closed meanwhile. Returns at once when the handshake is already done.
        """
        if self._connected is None:
            raise RuntimeError(f"IPC server for {self.endpoint} is not started")
        if self._closed:
            raise ConnectionError(f"IPC endpoint {self.endpoint} is closed")
        if self.peer_hello is not None:
            return
        async with asyncio.timeout(timeout):
            reader, writer = await asyncio.shield(self._connected)
            self._reader, self._writer = reader, writer
            try:
                hello = await self._read_message()
                if hello is None:
                    raise IpcHandshakeError(
                        f"IPC connection {self.endpoint} closed by the browser before its hello"
                    )
                if hello.get("type") != HELLO:
                    kind = hello.get("type")
                    raise IpcHandshakeError(
                        f"IPC connection {self.endpoint}: expected a hello, got {kind!r}"
                    )
                writer.write(_encode({"type": HELLO_ACK}))
                await writer.drain()
            except BaseException:
                # The endpoint serves one browser; a broken first connection ends it.
                self._reader, self._writer = None, None
                writer.close()
                raise
        self._peer_credentials_pid = _peer_credentials_pid(writer)
        self.peer_hello = hello

    async def send(self, message: dict[str, Any]) -> None:
        if self._writer is None:
            raise ConnectionError(f"IPC endpoint {self.endpoint} has no connection")
        self._writer.write(_encode(message))
        await self._writer.drain()

    async def receive(self, timeout: float | None = None) -> dict[str, Any]:
        """Next message from the browser (while monitoring runs, from its inbox).

        ``ConnectionError`` once the connection has ended and no message is left.
        """
        if self._monitor_task is not None:
            message = await asyncio.wait_for(self._inbox.get(), timeout)
            if message is None:
                self._inbox.put_nowait(None)  # for the next receiver
                raise ConnectionError(f"IPC connection {self.endpoint} has ended")
            return message
        if self._reader is None:
            raise ConnectionError(f"IPC endpoint {self.endpoint} has no connection")
        message = await asyncio.wait_for(self._read_message(), timeout)
        if message is None:
            raise ConnectionError(f"IPC connection {self.endpoint} closed by the browser")
        return message

    async def start_monitoring(self, callback: Callable[[BrowserIpcClient], Any] | None) -> None:
        """Read messages in the background; call ``callback(self)`` once the browser hangs up."""
        if self._reader is None:
            raise ConnectionError(f"IPC endpoint {self.endpoint} has no connection")
        if self._monitor_task is not None:
            return
        self._monitor_task = asyncio.create_task(self._monitor(callback))

    async def _read_message(self) -> dict[str, Any] | None:
        assert self._reader is not None
        while True:
            try:
                line = await self._reader.readline()
            except ValueError as exc:
                # readline's answer to a line over the stream limit.
                raise IpcMessageTooLargeError(
                    f"IPC connection {self.endpoint}: message over {_MAX_MESSAGE_BYTES} bytes"
                ) from exc
            if not line:
                return None
            try:
                message = json.loads(line)
            except ValueError:
                logger.warning("Dropping malformed IPC message", extra={"endpoint": self.endpoint})
                continue
            if isinstance(message, dict):
                return message
            logger.warning("Dropping non-object IPC message", extra={"endpoint": self.endpoint})

    async def _monitor(self, callback: Callable[[BrowserIpcClient], Any] | None) -> None:
        try:
            while True:
                message = await self._read_message()
                if message is None:
                    break
                self._inbox.put_nowait(message)
        except IpcMessageTooLargeError:
            logger.warning("Oversized IPC message", extra={"endpoint": self.endpoint})
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            # Wake receivers waiting on the inbox, also when monitoring is cancelled.
            self._inbox.put_nowait(None)
        if self._closed or callback is None:
            return
        logger.info("Browser IPC connection lost", extra={"endpoint": self.endpoint})
        try:
            outcome = callback(self)
            if inspect.isawaitable(outcome):
                await outcome
        except Exception:
            logger.exception(
                "IPC connection-lost callback failed", extra={"endpoint": self.endpoint}
            )

    async def close(self) -> None:
        """Stop listening, drop the connection and remove the socket file; safe to repeat."""
        self._closed = True
        monitor, self._monitor_task = self._monitor_task, None
        if monitor is not None and monitor is not asyncio.current_task():
            monitor.cancel()
            # asyncio.wait neither raises the monitor's cancellation nor swallows our own.
            await asyncio.wait([monitor])
        connected = self._connected
        if connected is not None and not connected.done():
            # A pending accept must fail as a closed connection, not as a cancellation.
            connected.set_exception(ConnectionError(f"IPC endpoint {self.endpoint} is closed"))
            connected.exception()  # retrieved: no "never retrieved" warning without a waiter
        elif connected is not None and connected.exception() is None:
            # A browser that connected while nobody accepted: the server's close waits for it.
            _, pending = connected.result()
            if pending is not self._writer:
                pending.close()
        writer, self._writer, self._reader = self._writer, None, None
        if writer is not None:
            writer.close()
            with contextlib.suppress(ConnectionError):
                await writer.wait_closed()
        server, self._server = self._server, None
        if server is not None:
            server.close()
            await server.wait_closed()
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.endpoint)
