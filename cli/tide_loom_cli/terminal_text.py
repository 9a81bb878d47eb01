"""Text made safe and measured for a terminal.

Names and descriptions come from users and from the server. Written as they are, an ESC starts
a terminal escape sequence, a carriage return overwrites what was shown and a bidirectional
override reorders it; ``shown_safely`` writes each such character as an escape instead. So it
does with a character the output's encoding cannot write (``PYTHONIOENCODING=ascii``, a Latin-1
locale): the text reaches the reader, escaped, rather than failing the whole output.
"""

from __future__ import annotations

import codecs
import unicodedata
from collections.abc import Iterator
from typing import TextIO

ELLIPSIS = "…"
_PLAIN_ELLIPSIS = "..."

_NAMED = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}
# Line and paragraph separators, surrogates (bytes that were not UTF-8), and the controls that
# change the direction of what follows.
_UNSAFE_CATEGORIES = frozenset({"Cc", "Cs", "Zl", "Zp"})
_DIRECTION_CONTROLS = frozenset(
    "\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"
)


def _escape(char: str) -> str:
    if char in _NAMED:
        return _NAMED[char]
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:  # a byte the command line could not decode
        return f"\\x{code - 0xDC00:02x}"
    if code <= 0xFF:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}" if code <= 0xFFFF else f"\\U{code:08x}"


def _is_unsafe(char: str) -> bool:
    return unicodedata.category(char) in _UNSAFE_CATEGORIES or char in _DIRECTION_CONTROLS


def narrow_encoding(stream: TextIO | None) -> str | None:
    """The encoding of ``stream`` when it cannot write every character (ASCII, Latin-1); none
    for a Unicode encoding, which can."""
    encoding = getattr(stream, "encoding", None)
    if not encoding:
        return None
    try:
        name = codecs.lookup(encoding).name
    except LookupError:
        return None
    return None if name.startswith("utf") else name


def encodes(text: str, encoding: str | None) -> bool:
    """Whether ``encoding`` writes ``text`` as it is (none stands for UTF-8)."""
    if text.isascii():
        return True
    try:
        text.encode(encoding or "utf-8")
    except UnicodeEncodeError:
        return False
    return True


def shown_safely(text: str, encoding: str | None = None) -> str:
    """``text`` with every control character written as an escape (``\\x1b``, ``\\r``), and
    with ``encoding`` every character that encoding cannot write (``\\u65e5``)."""
    if text.isprintable() and (encoding is None or encodes(text, encoding)):
        return text

    def shown(char: str) -> str:
        if _is_unsafe(char) or (encoding is not None and not encodes(char, encoding)):
            return _escape(char)
        return char

    return "".join(map(shown, text))


def ellipsis_for(encoding: str | None) -> str:
    """The mark of a cut text that ``encoding`` can write."""
    return ELLIPSIS if encodes(ELLIPSIS, encoding) else _PLAIN_ELLIPSIS


def _char_width(char: str) -> int:
    if unicodedata.combining(char) or unicodedata.category(char) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1


_ZERO_WIDTH_JOINER = "\u200d"
_EMOJI_MODIFIERS = range(0x1F3FB, 0x1F400)  # skin tones


def _clusters(text: str) -> Iterator[tuple[str, int]]:
    """Each group of characters a terminal draws as one, with its width: a character with the
    marks and modifiers that attach to it, and the characters a zero-width joiner joins to it
    (one emoji of a family takes the columns of one)."""
    cluster, width, joining = "", 0, False
    for char in text:
        char_width = _char_width(char)
        if cluster and (joining or char_width == 0 or ord(char) in _EMOJI_MODIFIERS):
            cluster += char
        else:
            if cluster:
                yield cluster, width
            cluster, width = char, char_width
        joining = char == _ZERO_WIDTH_JOINER
    if cluster:
        yield cluster, width


def display_width(text: str) -> int:
    """How many terminal columns ``text`` takes (wide East Asian characters and emoji take two,
    an emoji sequence joined by zero-width joiners takes the columns of one)."""
    if text.isascii():
        return len(text)
    return sum(width for _, width in _clusters(text))


def cut_to_width(text: str, width: int, *, keep_end: bool = False, ellipsis: str = ELLIPSIS) -> str:
    """``text`` cut to at most ``width`` columns, with ``ellipsis`` where it was cut: at its end,
    or with ``keep_end`` at its start (a path is told by its last parts). A group drawn as one
    is kept whole or left out."""
    if display_width(text) <= width:
        return text
    clusters = list(_clusters(text))
    if keep_end:
        clusters.reverse()
    room = width - display_width(ellipsis)
    kept: list[str] = []
    used = 0
    for cluster, cluster_width in clusters:
        if used + cluster_width > room:
            break
        kept.append(cluster)
        used += cluster_width
    if keep_end:
        return ellipsis + "".join(reversed(kept))
    return "".join(kept) + ellipsis


def pad_to_width(text: str, width: int) -> str:
    return text + " " * (width - display_width(text))
