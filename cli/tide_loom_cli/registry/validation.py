"""Checks of user-typed browser names and descriptions, and of ids that become paths."""

from __future__ import annotations

from tide_loom_kernel.infrastructure.runtime.files import safe_component

from tide_loom_cli.registry.errors import RegistryInvalidParamError

MAX_NAME_LENGTH = 500
MAX_DESC_LENGTH = 500


def validate_browser_name(name: str) -> None:
    if not isinstance(name, str) or not name.strip():
        raise RegistryInvalidParamError("Browser name must not be empty.")
    if len(name) > MAX_NAME_LENGTH:
        raise RegistryInvalidParamError(
            f"Browser name is {len(name)} characters long; at most {MAX_NAME_LENGTH} are allowed."
        )


def validate_browser_desc(desc: str) -> None:
    if not isinstance(desc, str):
        raise RegistryInvalidParamError("Browser description must be a text.")
    if len(desc) > MAX_DESC_LENGTH:
        raise RegistryInvalidParamError(
            f"Browser description is {len(desc)} characters long; at most {MAX_DESC_LENGTH} "
            "are allowed."
        )


def plain_name(value: object, what: str = "browser id") -> str:
    """``str(value)`` when it can serve as one path component (ids and session names name
    files and directories); else ``RegistryInvalidParamError``."""
    try:
        return safe_component(value, what)
    except ValueError:
        raise RegistryInvalidParamError(
            f"{what.capitalize()} {str(value)!r} cannot be used: it must be one plain name, "
            "without path separators."
        ) from None
