"""Loopback ports for tests, held for as long as the test needs them.

A port found free and then let go can be taken by any other program before the test uses it
(its own-choice port, or a connect's local port), and the test then talks to a stranger. So each
port here stays bound by this process, never listening, until the block ends: a connect to it is
refused, and the system hands it to nobody as a port of their own choice.
"""

from __future__ import annotations

import contextlib
import socket
from collections.abc import Iterator


@contextlib.contextmanager
def held_refused_port() -> Iterator[int]:
    """A loopback port where every connect is refused and no other socket can bind."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


@contextlib.contextmanager
def held_port_for_a_child() -> Iterator[int]:
    """A loopback port kept for a process the test starts to listen on.

    Held with SO_REUSEADDR, so a server that sets it too (as Python's HTTP servers and our
    helper programs do) can bind beside the holder and listen; a socket without it cannot bind,
    and the system never hands the port out as anyone's own choice. Connects are refused until
    the child listens.
    """
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]
