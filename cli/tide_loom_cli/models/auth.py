"""Results of the auth commands. None of them ever carries an API key."""

from __future__ import annotations

from tide_loom_cli.models.base import CliResponse


class AuthLoginResult(CliResponse):
    """A login started: the user opens ``login_url``; ``auth poll`` finishes it."""

    login_url: str
    expires_in: int | None = None


class AuthPollResult(CliResponse):
    """``status``: "pending", "authenticated" or "expired"."""

    status: str
    api_key_hint: str | None = None


class AuthSetResult(CliResponse):
    saved: bool = True
    api_key_hint: str


class AuthClearResult(CliResponse):
    removed: bool
