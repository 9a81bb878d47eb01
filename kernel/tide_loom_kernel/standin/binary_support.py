"""What the stand-in executables share: their config, their mode and the server's opaque values.

Shipped in each download archive next to the executable, which imports it from its own folder,
so it uses the standard library only.
"""

from __future__ import annotations

import base64
import json
import os
from pathlib import Path

CONFIG_NAME = "standin.json"
OPAQUE_PREFIX = "tlsi1."


def log(name: str, text: str) -> None:
    print(f"stand-in {name}[{os.getpid()}]: {text}", flush=True)


def read_config() -> dict:
    """``standin.json`` beside the executable: binary type, version and baked-in mode."""
    try:
        data = json.loads((Path(__file__).resolve().parent / CONFIG_NAME).read_text())
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def parse_mode(config: dict, binary_type: str) -> tuple[str, int]:
    """The behaviour mode and its exit status: the environment's override, else the config's."""
    env_name = f"TIDE_LOOM_STANDIN_{str(config.get('binary_type') or binary_type).upper()}_MODE"
    mode = os.environ.get(env_name) or str(config.get("mode") or "ok")
    name, _, code = mode.partition(":")
    return name, int(code) if code.strip().lstrip("-").isdigit() else 3


def exit_status_before_start(
    mode: str, exit_code: int, modes: tuple[str, ...], name: str
) -> int | None:
    """The status to exit with before doing anything: an unknown mode, or the "exit" mode."""
    if mode not in modes:
        log(name, f"unknown mode {mode!r}")
        return 2
    if mode == "exit":
        log(name, f"exiting at once with status {exit_code}")
        return exit_code
    return None


def encode_opaque(value: object) -> str:
    raw = base64.urlsafe_b64encode(json.dumps(value, separators=(",", ":")).encode())
    return OPAQUE_PREFIX + raw.decode().rstrip("=")


def decode_opaque(text: str) -> object:
    text = text.strip()
    if not text.startswith(OPAQUE_PREFIX):
        raise ValueError("not a stand-in opaque value")
    raw = text[len(OPAQUE_PREFIX) :]
    return json.loads(base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4)))
