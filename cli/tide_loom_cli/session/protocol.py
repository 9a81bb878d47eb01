"""The session server's wire format: one JSON object per line, one request and one answer per
connection.

Request: ``{"action", "session_name", "browser_key", "params", "intent", "meta"}``.
Answer: ``{"ok": true, "data": {...}}`` or ``{"ok": false, "error": {"message", "code", "name",
"data"}}``, either with ``"warnings"``, texts for the user of the request, where it met any.
"""

from __future__ import annotations

import json
from typing import Any

# Requests and answers are small; a longer line is refused rather than buffered.
MAX_LINE_BYTES = 1 << 20

# Asks a server to stop when nothing of anyone's would end with it; answers {"stopping": bool}.
RETIRE = "_retire"


def encode_message(message: dict[str, Any]) -> bytes:
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n"


def decode_message(line: bytes) -> dict[str, Any]:
    """The JSON object on ``line``; ``ValueError`` for anything else."""
    message = json.loads(line)
    if not isinstance(message, dict):
        raise ValueError("a message must be a JSON object")
    return message


def error_message(message: str, *, code: int, name: str, data: Any = None) -> dict[str, Any]:
    return {"ok": False, "error": {"message": message, "code": code, "name": name, "data": data}}


def data_message(data: dict[str, Any]) -> dict[str, Any]:
    return {"ok": True, "data": data}


def with_warnings(answer: dict[str, Any], warnings: list[str]) -> dict[str, Any]:
    """``answer`` carrying ``warnings`` for the user, when there are any."""
    return {**answer, "warnings": list(warnings)} if warnings else answer
