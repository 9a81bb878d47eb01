"""The kernel's legacy per-browser records, ``<root>/browsers/<id>/browser_record.json``.

They are read leniently: a record that cannot be read or understood is skipped with a
warning, never a reason to fail the command that reads them.
"""

from __future__ import annotations

import json
import logging
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from tide_loom_kernel.infrastructure.runtime.files import safe_component

from tide_loom_cli.conf.settings import get_settings
from tide_loom_cli.enums import BrowserSource, BrowserType
from tide_loom_cli.errors import TideLoomCLIError

logger = logging.getLogger(__name__)

LEGACY_RECORD_NAME = "browser_record.json"


def legacy_roots(registry_path: Path) -> list[Path]:
    """The registry's directory, then the configured data root when that is another one."""
    roots = [Path(registry_path).parent]
    try:
        configured = get_settings().root_dir
    except TideLoomCLIError:
        logger.warning("Settings unreadable; looking for legacy records next to the registry only")
        return roots
    if configured and Path(configured) not in roots:
        roots.append(Path(configured))
    return roots


def _first(data: Mapping[str, Any], *keys: str) -> Any:
    for key in keys:
        if data.get(key) is not None:
            return data[key]
    return None


def _int_or_none(value: Any) -> int | None:
    try:
        return None if value is None else int(value)
    except (TypeError, ValueError):
        return None


def legacy_row(data: Mapping[str, Any], fallback_id: str) -> dict[str, Any]:
    """Registry fields of one legacy record; ``ValueError`` for an unknown browser type."""
    # An id that is not one plain name would make paths outside the root: skipped (ValueError).
    browser_id = safe_component(_first(data, "id", "browser_id") or fallback_id, "browser id")
    row: dict[str, Any] = {
        "id": browser_id,
        "name": _first(data, "name") or browser_id,
        "type": BrowserType(_first(data, "type", "browser_type") or BrowserType.STEALTH),
        "source": BrowserSource.MIGRATED,
        "desc": _first(data, "desc", "description") or "",
        "mode": _first(data, "mode") or "normal",
        "proxy_type": _int_or_none(_first(data, "proxy_type")),
        "dynamic_proxy": _first(data, "dynamic_proxy", "proxy_region"),
        "custom_proxy": _first(data, "custom_proxy", "proxy"),
        "static_proxy_id": _int_or_none(_first(data, "static_proxy_id")),
        "confirm_before_use": bool(data.get("confirm_before_use")),
        "profile": _first(data, "profile", "profile_dir"),
        "source_profile": data.get("source_profile"),
        "api_key_hash": data.get("api_key_hash"),
    }
    for stamp in ("created_at_ms", "updated_at_ms"):
        value = _int_or_none(data.get(stamp))
        if value is not None:
            row[stamp] = value
    return row


def _read_record(path: Path, fallback_id: str) -> dict[str, Any] | None:
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except (FileNotFoundError, NotADirectoryError):
        return None
    except (OSError, ValueError) as exc:
        logger.warning("Skipping unreadable legacy browser record %s: %s", path, exc)
        return None
    if not isinstance(data, dict):
        logger.warning("Skipping legacy browser record %s: not a JSON object", path)
        return None
    try:
        return legacy_row(data, fallback_id)
    except ValueError as exc:
        logger.warning("Skipping legacy browser record %s: %s", path, exc)
        return None


def read_legacy_records(roots: list[Path]) -> list[dict[str, Any]]:
    """Registry rows of every legacy record under ``roots``; the first root wins for an id."""
    rows: list[dict[str, Any]] = []
    seen: set[str] = set()
    for root in roots:
        try:
            entries = sorted((root / "browsers").iterdir())
        except (FileNotFoundError, NotADirectoryError):
            continue
        except OSError as exc:
            logger.warning("Cannot list legacy browser records under %s: %s", root, exc)
            continue
        for entry in entries:
            row = _read_record(entry / LEGACY_RECORD_NAME, entry.name)
            if row is not None and row["id"] not in seen:
                seen.add(row["id"])
                rows.append(row)
    return rows
