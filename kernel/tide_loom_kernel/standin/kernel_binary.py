#!/usr/bin/env python3
"""Stand-in browser kernel served by the local stand-in server.

It plays a browser for the kernel's start flow: it joins the kernel's IPC listener, completes
the hello handshake, and answers DevTools ``/json/version`` on its remote debugging port
(127.0.0.1) until it is killed. Port 0 asks it to open a free port of its own; its hello names
the port it serves ("devtools_port", null when it could not open one). It is copied into
download archives on its own, so it uses the standard library only.

The IPC endpoint comes from ``--ipc-endpoint=PATH`` when given, else from the ``init.json`` in
``--user-data-dir`` (the server's opaque start file, which carries the IPC names the kernel
sent in its start-configuration request).

Behaviour (``TIDE_LOOM_STANDIN_KERNEL_MODE``, else "mode" of ``standin.json`` beside this file):
  ok         connect, handshake, serve /json/version until killed
  exit[:N]   exit at once with status N (3 by default)
  no-ipc     never connect; serve /json/version until killed
  drop-ipc   connect, then hang up before the handshake; stay up
  close-ipc  connect, handshake, then hang up; stay up
  tree       as ok, with children of its own first, as a real browser has: one that starts a
             child of its own, one that ignores SIGTERM
  exec       connect, handshake, then become the program ``TIDE_LOOM_STANDIN_KERNEL_EXEC``
             names (a real browser), with this process's arguments and the words of
             ``TIDE_LOOM_STANDIN_KERNEL_EXEC_ARGS``; the IPC connection stays open in it. Its
             hello names the debugging port that program is then given.
"""

from __future__ import annotations

import json
import os
import shlex
import socket
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import binary_support
from binary_support import decode_opaque, exit_status_before_start, parse_mode, read_config

BINARY_TYPE = "kernel"
MODES = ("ok", "exit", "no-ipc", "drop-ipc", "close-ipc", "tree", "exec")
EXEC_ENV = "TIDE_LOOM_STANDIN_KERNEL_EXEC"
EXEC_ARGS_ENV = "TIDE_LOOM_STANDIN_KERNEL_EXEC_ARGS"
# The children of "tree": one with a child of its own, one that outlives SIGTERM.
_SLEEP = "import time; time.sleep(3600)"
CHILDREN = (
    f"import subprocess, sys, time; subprocess.Popen([sys.executable, '-c', {_SLEEP!r}]); "
    "time.sleep(3600)",
    f"import signal; signal.signal(signal.SIGTERM, signal.SIG_IGN); {_SLEEP}",
)
CONNECT_TIMEOUT = 10.0
HANDSHAKE_TIMEOUT = 10.0


def log(text: str) -> None:
    binary_support.log("kernel", text)


def parse_flags(argv: list[str]) -> dict[str, str]:
    flags = {}
    for arg in argv:
        if arg.startswith("--"):
            key, _, value = arg[2:].partition("=")
            flags[key] = value
    return flags


def read_initjson(user_data_dir: str) -> dict:
    path = Path(user_data_dir) / "init.json"
    try:
        init = decode_opaque(path.read_text())
    except (OSError, ValueError) as exc:
        log(f"cannot read {path}: {exc}")
        return {}
    return init if isinstance(init, dict) else {}


def ipc_endpoint(init: dict) -> str | None:
    ipc = init.get("ipc")
    endpoint = ipc.get("to_client_pipe") if isinstance(ipc, dict) else None
    return endpoint if isinstance(endpoint, str) and endpoint else None


def serve_devtools(port: int, version: str) -> ThreadingHTTPServer:
    browser_uuid = uuid.uuid4()

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self) -> None:  # noqa: N802 - http.server's naming
            port = self.server.server_address[1]
            if self.path.rstrip("/") == "/json/version":
                body = {
                    "Browser": f"TideLoomStandIn/{version}",
                    "Protocol-Version": "1.3",
                    "User-Agent": f"Mozilla/5.0 TideLoomStandIn/{version}",
                    "webSocketDebuggerUrl": (
                        f"ws://127.0.0.1:{port}/devtools/browser/{browser_uuid}"
                    ),
                }
            elif self.path.rstrip("/") in ("/json", "/json/list"):
                body = []
            else:
                self.send_error(404)
                return
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, format: str, *args: object) -> None:
            pass

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def connect(endpoint: str) -> socket.socket:
    # The kernel listens before it launches us; retry briefly all the same.
    deadline = time.monotonic() + CONNECT_TIMEOUT
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(endpoint)
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def handshake(
    sock: socket.socket, reader, version: str, browser_id: object, devtools_port: int | None
) -> bool:
    hello = {
        "type": "hello",
        "pid": os.getpid(),
        "version": version,
        "browser_id": browser_id,
        "devtools_port": devtools_port,
    }
    sock.sendall(json.dumps(hello).encode() + b"\n")
    sock.settimeout(HANDSHAKE_TIMEOUT)
    try:
        answer = json.loads(reader.readline() or b"null")
    except (OSError, ValueError):
        answer = None
    sock.settimeout(None)
    return isinstance(answer, dict) and answer.get("type") == "hello_ack"


def serve_ipc(sock: socket.socket, reader) -> None:
    for line in reader:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if isinstance(message, dict) and message.get("type") == "ping":
            sock.sendall(json.dumps({"type": "pong", "id": message.get("id")}).encode() + b"\n")
    log("IPC connection closed by the kernel")


def hang_up(sock: socket.socket) -> None:
    # close() alone keeps the connection open while a makefile() reader refers to it.
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


def start_children() -> None:
    for code in CHILDREN:
        child = subprocess.Popen([sys.executable, "-c", code])
        log(f"child started pid={child.pid}")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def become_program(argv: list[str], sock: socket.socket, port: int) -> None:
    """Run the program of ``EXEC_ENV`` in this process, on debugging port ``port``."""
    program = os.environ.get(EXEC_ENV, "")
    arguments = [a for a in argv if not a.startswith("--remote-debugging-port=")]
    arguments.append(f"--remote-debugging-port={port}")
    arguments += shlex.split(os.environ.get(EXEC_ARGS_ENV, ""))
    sock.set_inheritable(True)  # the kernel's connection lives on in the program
    log(f"becoming {program} on DevTools port {port}")
    sys.stdout.flush()
    os.execv(program, [program, *arguments])


def stay_up() -> None:
    threading.Event().wait()


def main(argv: list[str]) -> int:
    config = read_config()
    version = str(config.get("version") or "0")
    mode, exit_code = parse_mode(config, BINARY_TYPE)
    flags = parse_flags(argv)
    log(f"started version={version} mode={mode}")
    status = exit_status_before_start(mode, exit_code, MODES, BINARY_TYPE)
    if status is not None:
        return status

    if mode == "tree":
        start_children()
    port = flags.get("remote-debugging-port", "")
    devtools_port = None
    if mode == "exec":
        devtools_port = int(port) if port.isdigit() and int(port) else free_port()
    elif port.isdigit():
        try:
            devtools_port = serve_devtools(int(port), version).server_address[1]
            log(f"DevTools listening on 127.0.0.1:{devtools_port}")
        except OSError as exc:
            log(f"cannot serve DevTools on port {port}: {exc}")
    if mode == "no-ipc":
        log("not connecting to IPC")
        stay_up()

    init = read_initjson(flags["user-data-dir"]) if flags.get("user-data-dir") else {}
    endpoint = flags.get("ipc-endpoint") or ipc_endpoint(init)
    if not endpoint:
        log("no IPC endpoint")
        return 4
    try:
        sock = connect(endpoint)
    except OSError as exc:
        log(f"cannot connect to IPC endpoint {endpoint}: {exc}")
        return 5
    log(f"IPC connected endpoint={endpoint}")
    if mode == "drop-ipc":
        hang_up(sock)
        log("IPC dropped before the handshake")
        stay_up()
    reader = sock.makefile("rb")
    if not handshake(sock, reader, version, init.get("browser_id"), devtools_port):
        log("IPC handshake not acknowledged")
        return 6
    log("IPC handshake done")
    if mode == "exec":
        become_program(argv, sock, devtools_port)
    if mode == "close-ipc":
        hang_up(sock)
        log("IPC closed after the handshake")
        stay_up()
    serve_ipc(sock, reader)
    stay_up()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
