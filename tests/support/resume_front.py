"""A download host of our own on 127.0.0.1 whose first answer is cut short, and whose answer to
the Range that resumes it is as a test tells: an honest one, or what a server that ignores
If-Range or a proxy in front of one may send. Every answer after the first goes out at a rate,
as a slow link sends it; any request after the resume gets the file whole.

    with ResumeFront(first, resume=answer_206, cut_at=CUT, rate=RATE) as front:
        ... front.url ... front.ranges ...
"""

from __future__ import annotations

import gzip
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# A paced body goes out in pieces this often (seconds).
_PACE_INTERVAL = 0.05


@dataclass(frozen=True)
class Build:
    """A file as the host serves it, with the validators it names it by."""

    body: bytes
    etag: str | None = None
    last_modified: str | None = None

    def validators(self) -> dict[str, str]:
        named = {"ETag": self.etag, "Last-Modified": self.last_modified}
        return {name: value for name, value in named.items() if value}


@dataclass
class Answer:
    status: int
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)
    # Content-Length says how long the body is; without it, the end of the connection does.
    length_said: bool = True


# What the host answers the resume from ``start`` with, the file being ``build`` by then.
Resume = Callable[[Build, int], Answer]


def whole(build: Build, start: int = 0) -> Answer:
    """The file whole, the Range ignored."""
    return Answer(200, build.body, build.validators())


def rest(build: Build, start: int, *, validators: dict[str, str] | None = None) -> Answer:
    """A 206 of the rest of ``build`` from ``start``, named by ``validators`` (its own by
    default)."""
    size = len(build.body)
    headers = build.validators() if validators is None else validators
    headers = {**headers, "Content-Range": f"bytes {start}-{size - 1}/{size}"}
    return Answer(206, build.body[start:], headers)


def encoded(answer: Answer) -> Answer:
    return Answer(
        answer.status,
        gzip.compress(answer.body),
        {**answer.headers, "Content-Encoding": "gzip"},
        answer.length_said,
    )


class ResumeFront:
    """The host: ``first`` is served cut off at ``cut_at`` bytes (its whole length announced),
    then ``resume`` answers a Range request for the file as ``then`` (``first`` by default)."""

    def __init__(
        self,
        first: Build,
        *,
        resume: Resume,
        cut_at: int,
        rate: float,
        then: Build | None = None,
    ) -> None:
        self._first, self._then = first, then or first
        self._resume, self._cut_at, self._rate = resume, cut_at, rate
        self._stopping = threading.Event()
        self._guard = threading.Lock()
        self.ranges: list[str | None] = []
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}/downloads/tide-loom-kernel"

    def __enter__(self) -> ResumeFront:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def _answer(self, asked: str | None) -> tuple[Answer, int | None]:
        """The answer to the request that asked for ``asked`` (a Range), and where to cut it."""
        with self._guard:
            self.ranges.append(asked)
            count = len(self.ranges)
        if count == 1:
            return whole(self._first), self._cut_at
        if asked and asked.startswith("bytes=") and asked.endswith("-") and count == 2:
            return self._resume(self._then, int(asked[len("bytes=") : -1])), None
        return whole(self._then), None

    def _handler(self) -> type[BaseHTTPRequestHandler]:
        front = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:  # noqa: N802 - http.server's naming
                answer, cut_at = front._answer(self.headers.get("Range"))
                self.send_response(answer.status)
                for name, value in answer.headers.items():
                    self.send_header(name, value)
                if answer.length_said:
                    self.send_header("Content-Length", str(len(answer.body)))
                if cut_at is not None or not answer.length_said:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                self.end_headers()
                if cut_at is not None:
                    self.wfile.write(answer.body[:cut_at])
                    return
                self._paced(answer.body)

            def _paced(self, body: bytes) -> None:
                piece = max(1, int(front._rate * _PACE_INTERVAL))
                started = time.monotonic()
                for offset in range(0, len(body), piece):
                    due = started + offset / front._rate
                    if front._stopping.wait(max(0.0, due - time.monotonic())):
                        self.close_connection = True
                        return
                    try:
                        self.wfile.write(body[offset : offset + piece])
                    except OSError:  # the client gave up on this answer
                        self.close_connection = True
                        return

            def log_message(self, format: str, *args: object) -> None:
                pass

        return Handler
