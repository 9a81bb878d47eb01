"""Which session names a session can carry."""

from __future__ import annotations

from tide_loom_cli.registry.validation import plain_name


def usable_session_name(session_name: str) -> str:
    """The name when a session can carry it (it names the session's lease file); else
    ``RegistryInvalidParamError`` saying why."""
    return plain_name(session_name, "session name")
