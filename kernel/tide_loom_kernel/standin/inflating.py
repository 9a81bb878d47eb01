"""An answer body small on the wire that inflates a thousandfold: a document followed by blanks,
gzip-compressed, as a server (or a proxy before it) may send one.

Compressing a gigabyte of blanks takes seconds; after a full flush the compressor starts afresh,
so every further mebibyte of blanks compresses to the same bytes, which are repeated here.
"""

from __future__ import annotations

import struct
import zlib

_BLOCK = b" " * (1 << 20)
_GZIP = 16 + zlib.MAX_WBITS


def gzip_padded(document: bytes, size: int) -> bytes:
    """``document`` and blanks up to ``size`` bytes in all, gzip-compressed."""
    blocks, rest = divmod(max(size - len(document), 0), len(_BLOCK))
    compressor = zlib.compressobj(9, zlib.DEFLATED, _GZIP)
    head = compressor.compress(document) + compressor.flush(zlib.Z_FULL_FLUSH)
    block = compressor.compress(_BLOCK) + compressor.flush(zlib.Z_FULL_FLUSH) if blocks else b""
    tail = compressor.compress(_BLOCK[:rest]) + compressor.flush()
    checksum = zlib.crc32(document)
    for _ in range(blocks):
        checksum = zlib.crc32(_BLOCK, checksum)
    checksum = zlib.crc32(_BLOCK[:rest], checksum)
    # The trailer the compressor wrote counts only what it saw; the repeated blocks count too.
    total = len(document) + blocks * len(_BLOCK) + rest
    trailer = struct.pack("<II", checksum, total & 0xFFFFFFFF)
    return head + block * blocks + tail[:-8] + trailer
