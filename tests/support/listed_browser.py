"""The fields of a `browser list` item, in the order the JSON output gives them, with what a
local browser that has none of a field set shows in it: the one table of them the tests read.

    assert list(item) == list(LISTED_FIELDS)
    assert item == listed_item(id=b.id, name="b", type="chrome", created_at_ms=..., ...)
"""

from __future__ import annotations

from typing import Any

OWN = object()  # the browser's own: no default, each item gives it

LISTED_FIELDS: dict[str, Any] = {
    "id": OWN,
    "name": OWN,
    "type": OWN,
    "source": "local",
    "desc": "",
    "mode": "normal",
    "proxy_type": None,
    "dynamic_proxy": None,
    "custom_proxy": None,
    "static_proxy_id": None,
    "confirm_before_use": False,
    "profile": None,
    "state": "stopped",
    "session_name": None,
    "session_names": None,
    "active_session_count": 0,
    "created_at_ms": OWN,
    "updated_at_ms": OWN,
}


def listed_item(**shown: Any) -> dict[str, Any]:
    """The item that shows `shown` and the table's value in every other field."""
    unknown = set(shown) - set(LISTED_FIELDS)
    own = [field for field, value in LISTED_FIELDS.items() if value is OWN]
    missing = [field for field in own if field not in shown]
    if unknown or missing:
        raise ValueError(f"not listed: {sorted(unknown)}; each item's own: {missing}")
    return {field: shown.get(field, value) for field, value in LISTED_FIELDS.items()}
