"""Errors of reaching a session's browser server."""

from __future__ import annotations

from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import TideLoomCLIError


class SessionNotFoundError(TideLoomCLIError):
    """The session has no browser server running."""

    default_code = CLIErrorCode.SESSION_NOT_FOUND


class SessionBusyError(TideLoomCLIError):
    """Another process has held the session's launch lock for longer than a server's start and
    stop take: it is stopped or hung."""

    default_code = CLIErrorCode.SESSION_COMMUNICATION_FAILED


class SessionSettingsError(TideLoomCLIError):
    """The session's server reaches the product's server with other settings than the open's,
    and a browser runs in it (or an open is under way), so it is not replaced."""

    default_code = CLIErrorCode.REGISTRY_BROWSER_RUNNING


class SessionRootMovedError(TideLoomCLIError):
    """The client's root was moved or removed while an open was starting its session: the folder
    at its path is not the one the open began with."""

    default_code = CLIErrorCode.CLI_SETTINGS_INVALID


class SessionProtocolError(ConnectionError):
    """The session server's answer could not be read: the exchange failed."""


class SessionServerStartError(ConnectionError):
    """The session's browser server could not be started."""
