"""A small threaded HTTP server on 127.0.0.1 that records requests and answers from a table.

It runs in its own threads, so it answers synchronous and asynchronous clients alike, from any
event loop. Besides ordinary replies it can hold a request without answering until the server
stops, hang up without answering, cut a body short, or send its headers or its body one byte at a
time, pace a body to a rate, or stop sending one part-way with the connection held open.
"""

from __future__ import annotations

import json
import selectors
import socket
import struct
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import urlsplit

SEND = "send"
HANG = "hang"  # hold the request, answer nothing until the server stops
DROP = "drop"  # close the connection without an answer
RESET = "reset"  # abort the connection (a TCP reset) without an answer
TRUNCATE = "truncate"  # announce the whole body, send half of it, close
TRICKLE_HEADERS = "trickle-headers"  # the headers one byte per interval, a long one first
TRICKLE_BODY = "trickle-body"  # the body one byte per interval, long blank padding after it

# A trickled answer is padded so that, sent slowly, it takes longer than any client waits.
TRICKLE_INTERVAL = 0.5
_TRICKLE_PADDING = 4096
# A paced body goes out in pieces this often (seconds).
_PACE_INTERVAL = 0.05


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: str
    headers: dict[str, str]
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body) if self.body else None


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)
    action: str = SEND
    # The body at this many bytes a second (none: at once), as a link of that speed sends it.
    rate: float | None = None
    # The body's first this many bytes, then nothing more while the connection stays open.
    stall_after: int | None = None


def reply(
    status: int = 200,
    body: Any = b"",
    headers: dict[str, str] | None = None,
    *,
    action: str = SEND,
) -> Reply:
    """A reply; a dict or list body is sent as JSON, a text as UTF-8."""
    headers = dict(headers or {})
    if isinstance(body, (dict, list)):
        headers.setdefault("Content-Type", "application/json")
        payload = json.dumps(body).encode()
    elif isinstance(body, str):
        payload = body.encode()
    else:
        payload = bytes(body or b"")
    return Reply(status, payload, headers, action)


Responder = Callable[[RecordedRequest], Reply]


class _ListeningServer(ThreadingHTTPServer):
    daemon_threads = True
    # The default backlog of 5 drops connections when a hundred starts ask at once.
    request_queue_size = 1024
    # handle_request() is called once the socket is readable: it never waits itself.
    timeout = 0

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that hangs up (a command killed or timed out mid-request) is not a fault of
        # the server; anything else is still printed.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class RecordingHttpServer:
    """HTTP on 127.0.0.1 (an ephemeral port by default); unknown routes answer 404.

    Every request is recorded in arrival order. ``start``/``stop`` or use it as a context
    manager; ``stop`` also ends requests held by a "hang" reply.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        self.requests: list[RecordedRequest] = []
        # Body bytes written to clients, over every answer.
        self.body_bytes_sent = 0
        self._routes: dict[tuple[str, str], Responder] = {}
        self._lock = threading.Lock()
        self._released = threading.Event()
        self._started = False
        self._httpd = _ListeningServer((host, port), self._handler_class())
        # Written by stop(): the serving thread waits on connections and on this, never polls.
        self._wake, self._woken = socket.socketpair()
        self._stopping = threading.Event()
        self._thread = threading.Thread(
            target=self._serve, name=f"{type(self).__name__}:{self.port}", daemon=True
        )

    # -- life cycle -------------------------------------------------------------------------

    def start(self) -> RecordingHttpServer:
        if not self._started:
            self._started = True
            self._thread.start()
        return self

    def stop(self) -> None:
        self._released.set()
        if self._stopping.is_set():
            return
        self._stopping.set()
        if self._started:
            self._wake.send(b"\0")
            self._thread.join(timeout=5)
        self._httpd.server_close()
        self._wake.close()
        self._woken.close()

    def __enter__(self) -> RecordingHttpServer:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    # -- addresses ----------------------------------------------------------------------------

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def url(self, path: str) -> str:
        return self.base_url + path

    # -- routes -------------------------------------------------------------------------------

    def route(
        self,
        method: str,
        path: str,
        *,
        status: int = 200,
        body: Any = b"",
        headers: dict[str, str] | None = None,
        action: str = SEND,
    ) -> None:
        fixed = reply(status, body, headers, action=action)
        self._routes[(method, path)] = lambda _request: fixed

    def handler(
        self, method: str, path: str, func: Callable[[RecordedRequest], tuple[int, Any]]
    ) -> None:
        """Answer with ``func(request)``, a (status, body) pair."""
        self._routes[(method, path)] = lambda request: reply(*func(request))

    def requests_to(self, path: str) -> list[RecordedRequest]:
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def dispatch(self, request: RecordedRequest) -> Reply:
        """The reply to one request; subclasses answer routes of their own here."""
        responder = self._routes.get((request.method, request.path))
        if responder is None:
            return reply(404, {"success": False, "error_message": "no such route"})
        return responder(request)

    # -- plumbing -----------------------------------------------------------------------------

    def _serve(self) -> None:
        """Accepts connections until stop() wakes it (each is handled in a thread of its own)."""
        with selectors.DefaultSelector() as selector:
            selector.register(self._httpd, selectors.EVENT_READ)
            selector.register(self._woken, selectors.EVENT_READ)
            while not self._stopping.is_set():
                for key, _ in selector.select():
                    if key.fileobj is self._httpd and not self._stopping.is_set():
                        self._httpd.handle_request()

    def _record(self, request: RecordedRequest) -> None:
        with self._lock:
            self.requests.append(request)

    def _count_sent(self, size: int) -> None:
        with self._lock:
            self.body_bytes_sent += size

    def _handler_class(self) -> type[BaseHTTPRequestHandler]:
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _handle(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                parts = urlsplit(self.path)
                request = RecordedRequest(
                    method=self.command,
                    path=parts.path,
                    query=parts.query,
                    headers={k.lower(): v for k, v in self.headers.items()},
                    body=self.rfile.read(length) if length else b"",
                )
                server._record(request)
                try:
                    answer = server.dispatch(request)
                except Exception as exc:  # a broken responder is a server error, not a hang
                    answer = reply(500, {"success": False, "error_message": repr(exc)})
                if answer.action == HANG:
                    server._released.wait()
                if answer.action in (HANG, DROP):
                    self.close_connection = True
                    return
                if answer.action == RESET:
                    # Closed with no lingering: the peer gets a reset, not an orderly end.
                    self.connection.setsockopt(
                        socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)
                    )
                    self.connection.close()
                    self.close_connection = True
                    return
                body = answer.body
                if answer.action == TRICKLE_BODY:
                    body += b" " * _TRICKLE_PADDING  # blanks after a JSON document change nothing
                self.send_response(answer.status)
                for name, value in answer.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                if answer.action == TRUNCATE:
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(body[: len(body) // 2])
                    self.close_connection = True
                    return
                if answer.action == TRICKLE_HEADERS:
                    if not self._trickle(b"X-Slow: " + b"s" * _TRICKLE_PADDING + b"\r\n"):
                        return
                self.end_headers()
                if answer.action == TRICKLE_BODY:
                    self._trickle(body)
                    return
                if answer.stall_after is not None:
                    self._send(body[: answer.stall_after], answer.rate)
                    self.wfile.flush()
                    server._released.wait()
                    self.close_connection = True
                    return
                self._send(body, answer.rate)

            def _send(self, body: bytes, rate: float | None) -> None:
                """``body``, at ``rate`` bytes a second when given (ends early when stopping)."""
                if rate is None:
                    self.wfile.write(body)
                    server._count_sent(len(body))
                    return
                piece = max(1, int(rate * _PACE_INTERVAL))
                started = time.monotonic()
                for offset in range(0, len(body), piece):
                    due = started + offset / rate
                    if server._released.wait(max(0.0, due - time.monotonic())):
                        self.close_connection = True
                        return
                    self.wfile.write(body[offset : offset + piece])
                    server._count_sent(len(body[offset : offset + piece]))

            def _trickle(self, data: bytes) -> bool:
                """What is buffered, then ``data`` one byte per interval; false once a stop
                ended it."""
                self.wfile.write(b"".join(getattr(self, "_headers_buffer", [])))
                self._headers_buffer = []
                self.wfile.flush()
                for index in range(len(data)):
                    if server._released.wait(TRICKLE_INTERVAL):
                        self.close_connection = True
                        return False
                    self.wfile.write(data[index : index + 1])
                    self.wfile.flush()
                return True

            do_GET = do_POST = do_PUT = do_DELETE = _handle

            def log_message(self, format: str, *args: Any) -> None:
                pass

        return Handler
