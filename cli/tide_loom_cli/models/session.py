"""Answers of a session's browser server."""

from __future__ import annotations

from tide_loom_cli.models.base import CliResponse


class OpenResult(CliResponse):
    """The session's browser after an open: which one, whether it was reused, where it runs."""

    session_name: str
    browser_key: str
    browser_id: str
    browser_type: str
    url: str
    browser_reuse_policy: str
    reused: bool
    browser_pid: int | None = None
    gateway_pid: int | None = None
    cdp_port: int | None = None


class StatusResult(CliResponse):
    """A session's route status: its server and the browser it routes to, if any.

    Every field may be missing (a server without a browser answers little); unknown fields are
    refused.
    """

    session_name: str | None = None
    server_pid: int | None = None
    browser_state: str | None = None
    browser_key: str | None = None
    browser_id: str | None = None
    browser_type: str | None = None
    url: str | None = None
    browser_pid: int | None = None
    cdp_port: int | None = None


class SessionCloseResult(CliResponse):
    """A session after `session close`: whether a running session was closed."""

    session_name: str
    closed: bool
