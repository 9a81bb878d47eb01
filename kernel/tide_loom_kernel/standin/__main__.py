"""The stand-in of the product's server, run by hand to try the command line against it.

    .venv/bin/python -m tide_loom_kernel.standin [--port PORT] [--api-key KEY]

Prints the two variables that point the ``tide-loom`` console script at it, as lines a shell
takes as they are, then serves on 127.0.0.1 until Ctrl-C (or SIGTERM). It starts with no
browsers and keeps what it is told in memory only.
"""

from __future__ import annotations

import argparse
import secrets
import shlex
import signal
import sys
import threading

from tide_loom_kernel.config import API_KEY_ENV, SERVER_URL_ENV
from tide_loom_kernel.standin.server import StandInServer


def _port(text: str) -> int:
    if not text.isdigit() or int(text) > 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is no port number (0 to 65535)")
    return int(text)


def _arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m tide_loom_kernel.standin",
        description="Serve a stand-in of the product's server on 127.0.0.1 until interrupted.",
    )
    parser.add_argument(
        "--port", type=_port, default=0, help="port to listen on (default: any free port)"
    )
    parser.add_argument(
        "--api-key", help="the API key it accepts (default: a new random key, printed)"
    )
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    options = _arguments(argv)
    api_key = options.api_key or f"standin-{secrets.token_hex(8)}"
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    try:
        server = StandInServer(api_key=api_key, port=options.port)
    except OSError as error:
        reason = error.strerror or error
        print(
            f"cannot listen on 127.0.0.1:{options.port} ({reason}): choose another --port, "
            "or leave it out for any free one",
            file=sys.stderr,
        )
        return 1
    with server:
        print(f"stand-in server at {server.base_url} (Ctrl-C stops it); in another shell:")
        print(f"export {SERVER_URL_ENV}={shlex.quote(server.base_url)}")
        print(f"export {API_KEY_ENV}={shlex.quote(api_key)}", flush=True)
        stop.wait()
    print("stand-in server stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
