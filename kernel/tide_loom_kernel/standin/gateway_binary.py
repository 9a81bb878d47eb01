#!/usr/bin/env python3
"""Stand-in proxy gateway (and relay client) served by the local stand-in server.

It reads its opaque launch payload from stdin (``--payload-stdin``), answers the line order on
its local web server (``POST /lines/select`` with the payload's bearer token) when the payload
names one, and stays up until it is killed. It is copied into download archives on its own, so
it uses the standard library only.

Behaviour (``TIDE_LOOM_STANDIN_GATEWAY_MODE``, or ``..._RELAY_CLIENT_MODE`` for the relay
client, else "mode" of ``standin.json`` beside this file):
  ok         stay up until killed
  exit[:N]   exit at once with status N (3 by default)

A payload that cannot be read makes it exit with status 5, as a gateway that cannot start.
"""

from __future__ import annotations

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import binary_support
from binary_support import decode_opaque, exit_status_before_start, parse_mode, read_config

BINARY_TYPE = "gateway"
MODES = ("ok", "exit")


def log(text: str) -> None:
    binary_support.log("gateway", text)


def serve_web(port: int, token: str) -> None:
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self) -> None:  # noqa: N802 - http.server's naming
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if self.path != "/lines/select":
                self.send_error(404)
                return
            if self.headers.get("Authorization") != f"Bearer {token}":
                self.send_error(401)
                return
            try:
                order = json.loads(body).get("order")
            except (ValueError, AttributeError):
                self.send_error(400)
                return
            log(f"line order {order}")
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, format: str, *args: object) -> None:
            pass

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main(argv: list[str]) -> int:
    config = read_config()
    mode, exit_code = parse_mode(config, BINARY_TYPE)
    log(f"started version={config.get('version') or '0'} mode={mode} args={' '.join(argv)}")
    status = exit_status_before_start(mode, exit_code, MODES, BINARY_TYPE)
    if status is not None:
        return status
    if "--payload-stdin" in argv:
        try:
            payload = decode_opaque(sys.stdin.readline())
        except ValueError as exc:
            log(f"cannot read the launch payload: {exc}")
            return 5
        web = payload.get("web_server_info") if isinstance(payload, dict) else None
        if isinstance(web, dict) and str(web.get("web_server_port") or "").isdigit():
            port = int(web["web_server_port"])
            try:
                serve_web(port, str(web.get("web_server_token") or ""))
                log(f"web server listening on 127.0.0.1:{port}")
            except OSError as exc:
                log(f"cannot serve the web server on port {port}: {exc}")
    log("up")
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
