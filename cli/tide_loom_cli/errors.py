"""Exceptions of the command side: each carries the code its error response reports."""

from __future__ import annotations

from typing import Any, ClassVar

from tide_loom_cli.error_codes import CLIErrorCode


class TideLoomCLIError(Exception):
    """An expected failure of a command, turned one to one into an ``ErrorResponse``.

    Subclasses set ``default_code``; ``error_name`` may stay empty, the response then takes the
    code's name.
    """

    default_code: ClassVar[int] = CLIErrorCode.COMMAND_EXECUTION_FAILED

    def __init__(
        self,
        message: str,
        *,
        error_code: int | None = None,
        error_name: str | None = None,
        error_data: Any = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.error_code = self.default_code if error_code is None else error_code
        self.error_name = error_name
        self.error_data = error_data


class CLIAuthRequiredError(TideLoomCLIError):
    default_code = CLIErrorCode.CLI_AUTH_REQUIRED


class CLIMissingSessionOptionError(TideLoomCLIError):
    default_code = CLIErrorCode.CLI_MISSING_SESSION_OPTION


class CommandMissingBrowserIDError(TideLoomCLIError):
    default_code = CLIErrorCode.COMMAND_MISSING_BROWSER_ID


class BrowserLifecycleLockTimeoutError(TideLoomCLIError):
    default_code = CLIErrorCode.BROWSER_LIFECYCLE_LOCK_TIMEOUT


class CLISettingsError(TideLoomCLIError):
    """The stored settings cannot be read or written."""

    default_code = CLIErrorCode.CLI_SETTINGS_INVALID


class SessionCommunicationError(TideLoomCLIError):
    """The command daemon, which carries session actions, cannot be reached."""

    default_code = CLIErrorCode.SESSION_COMMUNICATION_FAILED
