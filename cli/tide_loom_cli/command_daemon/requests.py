"""The requests the command daemon hands to its handlers, and those this build cannot handle."""

from __future__ import annotations

import json
import time
import uuid
from collections.abc import Mapping
from pathlib import Path
from typing import Any, TypedDict

from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text

from tide_loom_cli.command_daemon.paths import unhandled_requests_dir
from tide_loom_cli.session.actions.portal import OpenParams


class DaemonRequest(TypedDict, total=False):
    """One request to a daemon handler.

    ``globals``: the client's global options ("session", "intent", "format", "no_auto_dialog");
    ``command_params``: the command's parsed parameters; ``env``: the client's environment
    variables as texts; ``browser_reuse_policy``: set only by the open handler's own retry.
    """

    globals: dict[str, Any]
    command_params: dict[str, Any]
    env: dict[str, str]
    browser_reuse_policy: str


def client_environment(environ: Mapping[str, str | None]) -> dict[str, str]:
    """The environment as a request carries it: none values left out, the rest as texts."""
    return {str(key): str(value) for key, value in environ.items() if value is not None}


def open_request(
    params: OpenParams,
    *,
    session: str,
    output_format: str,
    auto_dialog: bool,
    intent: str | None = None,
    environ: Mapping[str, str | None],
) -> DaemonRequest:
    """The daemon request of ``browser open`` for ``params`` (the daemon rebuilds the rest of
    the open parameters from the registry)."""
    return DaemonRequest(
        globals={
            "session": session,
            "intent": intent,
            "format": output_format,
            "no_auto_dialog": not auto_dialog,
        },
        command_params={
            "browser_id": params.browser_id,
            "url": params.url,
            "headed": params.headed,
            "allow_restart_chrome": params.allow_restart_chrome,
            "browser_reuse_policy": params.browser_reuse_policy,
        },
        env=client_environment(environ),
    )


def save_unhandled_request(action: str, request: DaemonRequest) -> Path:
    """Keep a request this build cannot carry out, in an owner-only file; returns its path.

    The environment's values are left out (they hold API keys and proxy passwords): only the
    variables' names are kept.
    """
    kept = {key: value for key, value in request.items() if key != "env"}
    kept["env_names"] = sorted(request.get("env", {}))
    document = {"action": action, "received_at_ms": int(time.time() * 1000), "request": kept}
    path = unhandled_requests_dir() / f"{document['received_at_ms']}-{uuid.uuid4().hex[:8]}.json"
    atomic_write_text(path, json.dumps(document, indent=2, default=str) + "\n")
    return path
