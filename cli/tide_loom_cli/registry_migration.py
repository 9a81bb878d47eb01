"""First-run set-up of the browser registry, and the scoped import of legacy records.

Both are safe to run from several processes at once: each import is recorded in the registry
in the same transaction that performs it, so it happens exactly once.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterable, Mapping
from pathlib import Path
from typing import Any

from tide_loom_kernel.infrastructure.runtime.files import safe_component

from tide_loom_cli.enums import BrowserSource, BrowserType
from tide_loom_cli.registry import Registry
from tide_loom_cli.registry.legacy import legacy_roots, read_legacy_records

logger = logging.getLogger(__name__)

LEGACY_IMPORT = "legacy-browser-records"
SERVER_IMPORT = "server-browsers"

KernelListFn = Callable[[], list[dict[str, object]]]


def _int_or_none(value: Any) -> int | None:
    try:
        return None if value is None else int(value)
    except (TypeError, ValueError):
        return None


def server_entry_row(entry: Mapping[str, Any]) -> dict[str, Any] | None:
    """Registry fields of one server browser as the kernel lists it; none without an id, or
    with one that is not a plain name (ids become path components)."""
    try:
        browser_id = safe_component(entry.get("id") or "", "browser id")
    except ValueError:
        return None
    name = entry.get("name") or ""
    return {
        "id": browser_id,
        "name": name,
        "type": BrowserType.STEALTH,
        "source": BrowserSource.SERVER,
        "desc": entry.get("description") or name or "synced from server",
        "mode": entry.get("mode") or "normal",
        "proxy_type": _int_or_none(entry.get("proxy_type")),
        "dynamic_proxy": entry.get("proxy_region"),
        "custom_proxy": entry.get("proxy"),
        "static_proxy_id": _int_or_none(entry.get("static_proxy_id")),
    }


def migrate_if_needed(*, registry_path: Path, kernel_list_fn: KernelListFn | None = None) -> None:
    """Create the registry if needed, import the legacy records once, then seed the server's
    browsers once when ``kernel_list_fn`` is given.

    A failing server listing does not stop the set-up: the next stealth sync brings those
    browsers in.
    """
    registry = Registry(registry_path)
    if not registry.has_import(LEGACY_IMPORT):
        rows = read_legacy_records(legacy_roots(Path(registry_path)))
        added = registry.import_browsers(LEGACY_IMPORT, rows)
        if added:
            logger.info("Imported %d legacy browser records into %s", added, registry_path)
    if kernel_list_fn is None or registry.has_import(SERVER_IMPORT):
        return
    try:
        entries = kernel_list_fn()
    except Exception:
        logger.warning(
            "Could not list the server's browsers for the new registry; the next browser list "
            "syncs them",
            exc_info=True,
        )
        return
    rows = [row for row in map(server_entry_row, entries) if row is not None]
    registry.import_browsers(SERVER_IMPORT, rows)


def migrate_browser_records_if_needed(
    *, registry_path: Path, server_browser_ids: Iterable[str], api_key_hash: str | None
) -> int:
    """Import the legacy records of the server browsers in ``server_browser_ids`` that the
    registry lacks, tagged with ``api_key_hash``; returns how many were added.

    Records of browsers the server does not list (another account's, or deleted) stay out.
    """
    wanted = {str(browser_id) for browser_id in server_browser_ids}
    rows = [
        {**row, "api_key_hash": api_key_hash}
        for row in read_legacy_records(legacy_roots(Path(registry_path)))
        if row["id"] in wanted
    ]
    if not rows:
        return 0
    return Registry(registry_path).add_missing_browsers(rows)
