"""Checks of user-typed browser names and descriptions, and of ids that become paths."""

from __future__ import annotations

from tide_loom_kernel.infrastructure.runtime.files import safe_component

from tide_loom_cli.registry.errors import RegistryInvalidParamError

MAX_NAME_LENGTH = 500
MAX_DESC_LENGTH = 500


def _shown_as_typed(text: str) -> str:
    """``text`` with each byte that was not UTF-8 written as ``\\xNN`` (other lone surrogates
    as ``\\uNNNN``), so a message names the value as the user typed it."""
    shown = []
    for char in text:
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:
            shown.append(f"\\x{code - 0xDC00:02x}")
        elif 0xD800 <= code <= 0xDFFF:
            shown.append(f"\\u{code:04x}")
        else:
            shown.append(char)
    return "".join(shown)


def not_utf8_message(text: object, what: str = "") -> str:
    """What to tell a user whose ``text`` is not valid UTF-8 (command-line bytes of another
    encoding arrive as lone surrogates)."""
    shown = _shown_as_typed(text) if isinstance(text, str) else repr(text)
    subject = f'{what} "{shown}"' if what else f'"{shown}"'
    return (
        f"{subject} is not valid UTF-8 text. Give names, descriptions and ids as UTF-8 "
        "(check the character encoding of the terminal or script)."
    )


def _require_utf8(text: str, what: str) -> None:
    # Checked before the text goes anywhere: the server, the registry, a message.
    if not text.isascii():
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            raise RegistryInvalidParamError(not_utf8_message(text, what)) from None


def validate_browser_name(name: str) -> None:
    if not isinstance(name, str) or not name.strip():
        raise RegistryInvalidParamError("Browser name must not be empty.")
    _require_utf8(name, "Browser name")
    if len(name) > MAX_NAME_LENGTH:
        raise RegistryInvalidParamError(
            f"Browser name is {len(name)} characters long; at most {MAX_NAME_LENGTH} are allowed."
        )


def validate_browser_desc(desc: str) -> None:
    if not isinstance(desc, str):
        raise RegistryInvalidParamError("Browser description must be a text.")
    _require_utf8(desc, "Browser description")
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
