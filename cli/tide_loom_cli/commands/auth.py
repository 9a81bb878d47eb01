"""The auth commands: sign in through the browser, or set or remove the API key by hand.

A browser sign-in is two steps: ``auth login`` asks the server for a login URL and keeps the
poll token it gets with it (owner-only, never shown); ``auth poll`` asks whether the user has
signed in and, once they have, stores the API key the server hands over. No result ever
carries a key: a hint of its last characters tells keys apart.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import (
    PRIVATE_FILE_MODE,
    atomic_write_text,
    ensure_private_dir,
)

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.conf.settings import clear_api_key, save_api_key
from tide_loom_cli.error_codes import CLIErrorCode, cli_error_name
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_cli.models import ErrorResponse
from tide_loom_cli.models.auth import (
    AuthClearResult,
    AuthLoginResult,
    AuthPollResult,
    AuthSetResult,
)
from tide_loom_cli.tide_loom_cli_service import (
    CliServiceError,
    get_tide_loom_cli_service_client,
    read_answer,
)

LOGIN_PATH = "/v2/cli/auth/login"
LOGIN_POLL_PATH = "/v2/cli/auth/login/poll"
PENDING_LOGIN_FILE_NAME = "pending-login.json"

_HINT_SHOWN = 4
_HINT_MIN_LENGTH = 12


def api_key_hint(api_key: str) -> str:
    """The key's last characters, only when the key is long enough to keep the rest secret."""
    if len(api_key) < _HINT_MIN_LENGTH:
        return "..."
    return "..." + api_key[-_HINT_SHOWN:]


def _pending_login_path() -> Path:
    return root_dir() / PENDING_LOGIN_FILE_NAME


def _forget_pending_login() -> None:
    _pending_login_path().unlink(missing_ok=True)


def _pending_poll_token() -> str:
    try:
        stored = json.loads(_pending_login_path().read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise ValueError("No sign-in is in progress. Run auth login first.") from None
    except ValueError:
        _forget_pending_login()
        raise ValueError("The sign-in in progress is unreadable. Run auth login again.") from None
    token = stored.get("poll_token") if isinstance(stored, dict) else None
    if not isinstance(token, str) or not token:
        _forget_pending_login()
        raise ValueError("The sign-in in progress is unreadable. Run auth login again.")
    return token


def execute_auth_login() -> AuthLoginResult:
    client = get_tide_loom_cli_service_client()
    answer = client.post(LOGIN_PATH, {})
    token = answer.get("poll_token")
    if not isinstance(token, str) or not token:
        raise CliServiceError(f"POST {LOGIN_PATH}: the answer has no poll token")
    result = read_answer(AuthLoginResult, answer, f"POST {LOGIN_PATH}")
    ensure_private_dir(root_dir())
    atomic_write_text(
        _pending_login_path(), json.dumps({"poll_token": token}) + "\n", mode=PRIVATE_FILE_MODE
    )
    return result


def execute_auth_poll() -> AuthPollResult:
    token = _pending_poll_token()
    answer = get_tide_loom_cli_service_client().post(LOGIN_POLL_PATH, {"poll_token": token})
    status = answer.get("status")
    if status == "pending":
        return AuthPollResult(status="pending")
    if status == "expired":
        _forget_pending_login()
        return AuthPollResult(status="expired")
    api_key = answer.get("api_key")
    if status != "approved" or not isinstance(api_key, str) or not api_key.strip():
        raise CliServiceError(f"POST {LOGIN_POLL_PATH}: the answer is not a sign-in status")
    save_api_key(api_key.strip())
    _forget_pending_login()
    return AuthPollResult(status="authenticated", api_key_hint=api_key_hint(api_key.strip()))


def execute_auth_set(api_key: str) -> AuthSetResult:
    key = api_key.strip()
    if not key or any(character.isspace() for character in key):
        raise ValueError("The API key must be one word without blanks. Copy it again and retry.")
    save_api_key(key)
    return AuthSetResult(api_key_hint=api_key_hint(key))


def execute_auth_clear() -> AuthClearResult:
    removed = clear_api_key()
    _forget_pending_login()
    return AuthClearResult(removed=removed)


def prefixed_error_mapper(prefix: str) -> Callable[[Exception], ErrorResponse]:
    """Maps a failed auth command to its response: ``prefix: what went wrong``.

    A command error keeps its own code; a key the server refused asks for a new one.
    """

    def map_error(exc: Exception) -> ErrorResponse:
        code: int = CLIErrorCode.COMMAND_EXECUTION_FAILED
        name, data, message = None, None, str(exc) or type(exc).__name__
        if isinstance(exc, TideLoomCLIError):
            code, name, data, message = exc.error_code, exc.error_name, exc.error_data, exc.message
        elif isinstance(exc, CliServiceError) and exc.status_code in (401, 403):
            code = CLIErrorCode.CLI_AUTH_REQUIRED
        return ErrorResponse(
            error=f"{prefix}: {message}",
            error_code=code,
            error_name=name or cli_error_name(code),
            error_data=data,
        )

    return map_error
