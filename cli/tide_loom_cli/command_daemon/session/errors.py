"""Errors of the command daemon's session state."""

from __future__ import annotations

from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.errors import TideLoomCLIError


class SessionStateError(TideLoomCLIError):
    """The session registry or a runtime record cannot be read or written."""

    default_code = CLIErrorCode.SESSION_STATE_FAILED
