"""Names and addresses of the IPC endpoints of a browser start.

On POSIX systems endpoints are Unix socket paths under the runtime root's ``runtime/ipc``
directory (set with ``IpcEndpointFactory.configure``), or in this user's short socket folder
when that directory lies too deep (``socket_folder``); on Windows they are named pipes. Every
name is already a full address: the browser and the gateway receive the names through the
server's start configuration and connect to them without knowing the kernel's layout.
"""

from __future__ import annotations

import hashlib
import os
import sys
from pathlib import Path

from tide_loom_kernel.config import default_root_dir
from tide_loom_kernel.infrastructure.ipc.socket_folder import MAX_SOCKET_PATH, user_socket_dir


def _tag(identity: object) -> str:
    """Short stable tag of an id: ids may be long or hold characters unfit for a socket name."""
    return hashlib.sha256(str(identity).encode("utf-8")).hexdigest()[:12]


class IpcEndpointFactory:
    _socket_dir: Path | None = None

    @classmethod
    def configure(cls, socket_dir: str | os.PathLike[str] | None) -> None:
        """Place sockets in ``socket_dir`` (the host passes its ``RuntimePaths.ipc_dir``)."""
        cls._socket_dir = Path(socket_dir) if socket_dir is not None else None

    @classmethod
    def socket_dir(cls) -> Path:
        if cls._socket_dir is not None:
            return cls._socket_dir
        return default_root_dir() / "runtime" / "ipc"

    @staticmethod
    def get_ipc_type() -> str:
        return "named_pipe" if sys.platform == "win32" else "unix_socket"

    @classmethod
    def create_start_config_listener_name(cls, identity: object, nonce: str) -> str:
        return cls._endpoint(f"tl-sc-{_tag(identity)}-{nonce}")

    @classmethod
    def create_start_config_from_client_name(cls, identity: object) -> str:
        return cls._endpoint(f"tl-sc-{_tag(identity)}-from-client")

    @classmethod
    def resolve_listener_endpoint(cls, listener_name: str) -> str:
        """The address to listen on; a bare name is placed like the names made here."""
        if sys.platform == "win32" or os.sep in listener_name:
            return listener_name
        return cls._endpoint(listener_name)

    @classmethod
    def create_gateway_endpoint_name(cls, browser_id: object, nonce: str) -> str:
        return cls._endpoint(f"tl-gw-{_tag(browser_id)}-{nonce}")

    @classmethod
    def _endpoint(cls, name: str) -> str:
        if sys.platform == "win32":
            return rf"\\.\pipe\{name}"
        file_name = f"{name}.sock"
        path = cls.socket_dir() / file_name
        if len(os.fsencode(path)) <= MAX_SOCKET_PATH:
            return str(path)
        # A deep runtime root would overflow the socket address: a short folder of this user's.
        return str(user_socket_dir(len(os.fsencode(file_name))) / file_name)
