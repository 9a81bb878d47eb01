"""Requests of the command daemon, as it hands them to its handlers."""

from __future__ import annotations

from typing import Any


def daemon_request(command_params: Any = None, env: Any = None, **extra: Any) -> dict[str, Any]:
    """A request with "globals"; "command_params" and "env" only when given (None leaves them
    out), and any further top-level entries."""
    request: dict[str, Any] = {"globals": {}, **extra}
    if command_params is not None:
        request["command_params"] = command_params
    if env is not None:
        request["env"] = env
    return request
