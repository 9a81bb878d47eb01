"""Which process serves a TCP port on 127.0.0.1, from Linux's ``/proc``.

A connection to 127.0.0.1 reaches the most specific listener on that port: one bound to
127.0.0.1 itself before one bound to every address. Ownership is decided on those listeners
only: the sockets a process (or one of its descendants) holds open are compared by inode.
"""

from __future__ import annotations

import enum
import ipaddress
import os
import sys

_PROC_NET_FILES = ("/proc/net/tcp", "/proc/net/tcp6")
_LISTEN_STATE = "0A"
_LOOPBACK = ipaddress.ip_address("127.0.0.1")
_ANY_V4 = ipaddress.ip_address("0.0.0.0")
_ANY_V6 = ipaddress.ip_address("::")


class PortOwnership(enum.Enum):
    OWNED = "owned"  # served by the process or one of its descendants
    FOREIGN = "foreign"  # served by some other process
    ABSENT = "absent"  # nothing listens there
    UNKNOWN = "unknown"  # this system does not tell


def _address(hex_text: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address:
    # /proc prints each 32-bit word of the address in host byte order.
    raw = bytes.fromhex(hex_text)
    words = (raw[i : i + 4] for i in range(0, len(raw), 4))
    return ipaddress.ip_address(
        b"".join(int.from_bytes(w, sys.byteorder).to_bytes(4, "big") for w in words)
    )


def _rank(address: ipaddress.IPv4Address | ipaddress.IPv6Address) -> int | None:
    """How specifically a listener on ``address`` takes connections to 127.0.0.1 (lower wins)."""
    mapped = getattr(address, "ipv4_mapped", None)
    if address == _LOOPBACK or mapped == _LOOPBACK:
        return 0
    if address == _ANY_V4 or mapped == _ANY_V4:
        return 1
    if address == _ANY_V6:
        return 2
    return None


def _listener_inodes(port: int) -> set[int] | None:
    """Inodes of the listeners that take connections to 127.0.0.1:``port``; None without /proc."""
    ranked: dict[int, set[int]] = {}
    readable = False
    for name in _PROC_NET_FILES:
        try:
            with open(name, encoding="ascii") as handle:
                lines = handle.readlines()[1:]
        except OSError:
            continue
        readable = True
        for line in lines:
            fields = line.split()
            if len(fields) < 10 or fields[3] != _LISTEN_STATE:
                continue
            address, _, port_hex = fields[1].partition(":")
            if int(port_hex, 16) != port:
                continue
            rank = _rank(_address(address))
            if rank is not None:
                ranked.setdefault(rank, set()).add(int(fields[9]))
    if not readable:
        return None
    return ranked[min(ranked)] if ranked else set()


def _process_tree(pid: int) -> set[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as handle:
                stat = handle.read()
        except OSError:
            continue  # gone meanwhile
        # The command name may hold spaces and parentheses; the parent pid is the second
        # field after the last ")".
        parent = int(stat.rpartition(b")")[2].split()[1])
        children.setdefault(parent, []).append(int(entry))
    tree, pending = {pid}, [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            if child not in tree:
                tree.add(child)
                pending.append(child)
    return tree


def _socket_inodes(pids: set[int]) -> set[int]:
    inodes: set[int] = set()
    for pid in pids:
        directory = f"/proc/{pid}/fd"
        try:
            descriptors = os.listdir(directory)
        except OSError:
            continue  # gone, or not ours to look into
        for descriptor in descriptors:
            try:
                target = os.readlink(f"{directory}/{descriptor}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
    return inodes


def loopback_port_ownership(port: int, pid: int) -> PortOwnership:
    """Whether 127.0.0.1:``port`` is served by process ``pid`` (or a process it started)."""
    listeners = _listener_inodes(port)
    if listeners is None:
        return PortOwnership.UNKNOWN
    if not listeners:
        return PortOwnership.ABSENT
    # The process itself first: walking every process for its descendants costs more.
    if listeners <= _socket_inodes({pid}) or listeners <= _socket_inodes(_process_tree(pid)):
        return PortOwnership.OWNED
    return PortOwnership.FOREIGN
