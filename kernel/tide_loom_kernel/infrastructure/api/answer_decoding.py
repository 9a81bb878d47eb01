"""An answer's body decoded a bounded step at a time.

The HTTP library decodes each piece it reads in one go, and one 64 KiB read of a gzip body can
inflate a thousandfold, so a limit checked after each decoded piece is passed only after tens
of megabytes are held. Here no step yields more than ``STEP_BYTES``, so a caller's limit stops
the body before it holds much more than the limit.
"""

from __future__ import annotations

import zlib
from collections.abc import Iterable, Iterator, Sequence

import httpx

# The encodings the host's clients ask for: those decoded here a step at a time.
ACCEPTED_ENCODINGS = "gzip, deflate"
STEP_BYTES = 1 << 16

_GZIP_WBITS = 16 + zlib.MAX_WBITS
_RAW_DEFLATE_WBITS = -zlib.MAX_WBITS


class _Inflater:
    """One zlib-family content coding. "deflate" is meant as a zlib stream, but some servers
    send a raw deflate stream: as the library does, a first piece that is no zlib stream is
    read again as raw deflate."""

    def __init__(self, wbits: int, *, raw_fallback: bool = False) -> None:
        self._inflater = zlib.decompressobj(wbits)
        self._raw_fallback = raw_fallback

    def pieces(self, data: bytes) -> Iterator[bytes]:
        pending = data
        while True:
            try:
                out = self._inflater.decompress(pending, STEP_BYTES)
            except zlib.error as exc:
                if not self._raw_fallback:
                    raise httpx.DecodingError(str(exc)) from exc
                self._inflater = zlib.decompressobj(_RAW_DEFLATE_WBITS)
                self._raw_fallback = False
                continue
            self._raw_fallback = False
            pending = self._inflater.unconsumed_tail
            if out:
                yield out
            # Short of a full step with no input left: all this input could give is out.
            if not pending and len(out) < STEP_BYTES:
                return


def body_decoders(content_encodings: Iterable[str]) -> list[_Inflater]:
    """The decoders for an answer's ``Content-Encoding`` values, in decoding order (the last
    coding applied comes off first). Codings other than these are left as the library leaves
    codings it does not know: the bytes pass as they came."""
    decoders = []
    for coding in reversed([value.strip().lower() for value in content_encodings]):
        if coding == "gzip":
            decoders.append(_Inflater(_GZIP_WBITS))
        elif coding == "deflate":
            decoders.append(_Inflater(zlib.MAX_WBITS, raw_fallback=True))
    return decoders


def decoded_pieces(decoders: Sequence[_Inflater], data: bytes) -> Iterator[bytes]:
    """What ``data``, one read off the connection, decodes to, a bounded step at a time."""
    if not decoders:
        if data:
            yield data
        return
    for piece in decoders[0].pieces(data):
        yield from decoded_pieces(decoders[1:], piece)
