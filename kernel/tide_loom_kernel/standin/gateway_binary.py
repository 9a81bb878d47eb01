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

import base64
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

BINARY_TYPE = "gateway"
CONFIG_NAME = "standin.json"
OPAQUE_PREFIX = "tlsi1."
MODES = ("ok", "exit")


def log(text: str) -> None:
    print(f"stand-in gateway[{os.getpid()}]: {text}", flush=True)


def read_config() -> dict:
    try:
        data = json.loads((Path(__file__).resolve().parent / CONFIG_NAME).read_text())
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def parse_mode(config: dict) -> tuple[str, int]:
    env_name = f"TIDE_LOOM_STANDIN_{str(config.get('binary_type') or BINARY_TYPE).upper()}_MODE"
    mode = os.environ.get(env_name) or str(config.get("mode") or "ok")
    name, _, code = mode.partition(":")
    return name, int(code) if code.strip().lstrip("-").isdigit() else 3


def decode_opaque(text: str) -> object:
    text = text.strip()
    if not text.startswith(OPAQUE_PREFIX):
        raise ValueError("not a stand-in opaque value")
    raw = text[len(OPAQUE_PREFIX) :]
    return json.loads(base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4)))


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
    mode, exit_code = parse_mode(config)
    log(f"started version={config.get('version') or '0'} mode={mode} args={' '.join(argv)}")
    if mode not in MODES:
        log(f"unknown mode {mode!r}")
        return 2
    if mode == "exit":
        log(f"exiting at once with status {exit_code}")
        return exit_code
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
