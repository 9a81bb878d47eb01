"""A session's browser whose process is there but frozen (stopped), or whose DevTools port another
process answers on, does not serve the next open: the open starts it afresh instead of answering
that it reused it. A frozen one is ended at once: it is not asked to close (it has just not
answered), and it is continued after its SIGTERM, so it acts on it."""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import subprocess
import sys

from support.console_script import run_console_script
from support.polling import wait_until
from tide_loom_cli.session.paths import session_paths
from tide_loom_cli.session.server.end_waits import END_WAIT_ENV
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

from .session_commands import URL


def _open(browser_id: str, env: dict[str, str] | None = None):
    opened = run_console_script("--session", "work", "browser", "open", browser_id, URL, env=env)
    assert opened.exit_code == 0, opened.stdout + opened.stderr
    return opened


# End waits no open outlasts: an end that waits out any of them fails the test.
ENDLESS_END_WAITS = {END_WAIT_ENV: "3600"}


def test_a_frozen_browser_is_started_afresh(portal, stealth_browser, sessions):
    sessions.used.add("work")
    first = _open(stealth_browser, ENDLESS_END_WAITS).answer
    os.kill(first["browser_pid"], signal.SIGSTOP)
    try:
        again = _open(stealth_browser).answer
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(first["browser_pid"], signal.SIGCONT)

    assert again["reused"] is False
    assert again["browser_pid"] != first["browser_pid"]
    assert pid_exists(again["browser_pid"]) and not pid_exists(first["browser_pid"])
    # It had just not answered: it was not asked to close either.
    log = session_paths("work").log.read_text()
    assert f"Process {first['browser_pid']} could not be asked to end" not in log
    assert _open(stealth_browser).answer["reused"] is True  # one that answers is reused


# A browser that answers DevTools /json/version on its port and, on SIGUSR1, closes its listener
# while its process lives on, so that another process can take the port.
_LETS_GO_OF_ITS_PORT = """\
import json, signal, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
flag = "--remote-debugging-port="
port = int(next(a for a in sys.argv if a.startswith(flag)).removeprefix(flag))
class Version(BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"Browser": "Other/1", "webSocketDebuggerUrl":
                           f"ws://127.0.0.1:{port}/devtools/browser/x"}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = ThreadingHTTPServer(("127.0.0.1", port), Version)
threading.Thread(target=server.serve_forever, daemon=True).start()
def let_go(signum, frame):
    threading.Thread(target=lambda: (server.shutdown(), server.server_close())).start()
signal.signal(signal.SIGUSR1, let_go)
while True:
    signal.pause()
"""


def test_a_browser_whose_port_another_process_answers_on_is_started_afresh(
    portal, stealth_browser, sessions, tmp_path
):
    program = tmp_path / "lets-go-of-its-port"
    program.write_text(f"#!{sys.executable}\n{_LETS_GO_OF_ITS_PORT}")
    program.chmod(0o755)
    env = {"TIDE_LOOM_STANDIN_KERNEL_MODE": "exec", "TIDE_LOOM_STANDIN_KERNEL_EXEC": str(program)}
    sessions.used.add("work")
    first = _open(stealth_browser, env).answer
    port = first["cdp_port"]
    os.kill(first["browser_pid"], signal.SIGUSR1)
    wait_until(lambda: _port_is_free(port))
    with subprocess.Popen([program, f"--remote-debugging-port={port}"]) as other:
        try:
            wait_until(lambda: not _port_is_free(port))
            again = _open(stealth_browser, env).answer
        finally:
            other.kill()

    assert again["reused"] is False
    assert again["browser_pid"] != first["browser_pid"]
    assert not pid_exists(first["browser_pid"])


def _port_is_free(port: int) -> bool:
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the servers bind
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True
