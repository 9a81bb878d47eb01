"""Plain-text rendering of command results for ``--format table``.

A result's scalar fields become "name: value" lines; each field holding a list of records
becomes a table. A table shows the columns chosen for its records (``browser list`` shows what a
user picks a browser by), else one column per record field that has a value somewhere, and it
fits the terminal: long text is cut with an ellipsis, ids and times never are; when that is not
enough, the columns least needed to pick a record are left out (the JSON output has them all).
Times are local date and minute; control characters in any text are shown as escapes, and so
are characters the output's encoding cannot write.
"""

from __future__ import annotations

import shutil
from collections.abc import Callable
from dataclasses import dataclass, replace
from datetime import datetime
from typing import Any, get_args, get_origin

from pydantic import BaseModel
from pydantic.fields import FieldInfo

from tide_loom_cli.terminal_text import (
    cut_to_width,
    display_width,
    ellipsis_for,
    pad_to_width,
    shown_safely,
)

_EMPTY = "-"
_GAP = "  "
_TIME_SUFFIX = "_at_ms"
_TIME_FORMAT = "%Y-%m-%d %H:%M"
# A cut column keeps at least this many columns, so its text stays recognisable.
_MIN_CUT_WIDTH = 8
_FALLBACK_TERMINAL_SIZE = (80, 24)


@dataclass(frozen=True)
class Column:
    header: str
    value_of: Callable[[BaseModel], Any]
    field: str = ""
    cut: bool = True  # may be cut to fit the terminal
    keep_end: bool = False  # cut at its start: the end of a path tells it from the others
    # Left out, highest first, while the table is wider than the terminal; 0: always shown.
    leave_out: int = 0


def _time_text(ms: int) -> str:
    try:
        return datetime.fromtimestamp(ms / 1000).strftime(_TIME_FORMAT)
    except (OverflowError, OSError, ValueError):
        return str(ms)  # no date this system can show; the number at least


def _cell(value: Any, field: str = "", encoding: str | None = None) -> str:
    if value is None:
        return _EMPTY
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, (list, tuple)):
        return ", ".join(_cell(item, encoding=encoding) for item in value) or _EMPTY
    if field.endswith(_TIME_SUFFIX) and isinstance(value, int):
        return _time_text(value)
    return shown_safely(str(value), encoding)


def _field_column(name: str) -> Column:
    # Ids are typed back into commands and times are short already: neither is cut.
    whole = name == "id" or name.endswith("_id") or name.endswith(_TIME_SUFFIX)
    header = name.removesuffix(_TIME_SUFFIX).upper()
    return Column(header, lambda row: getattr(row, name, None), field=name, cut=not whole)


def _browser_proxy(row: BaseModel) -> Any:
    static = getattr(row, "static_proxy_id", None)
    return (
        getattr(row, "custom_proxy", None)
        or getattr(row, "dynamic_proxy", None)
        or (f"static {static}" if static is not None else None)
    )


# `browser list`: the full record stays in the JSON output. A narrow terminal leaves out first
# the time, then the description, the sessions and the proxy.
_BROWSER_COLUMNS = (
    _field_column("id"),
    _field_column("name"),
    Column("TYPE", lambda row: row.type, cut=False),
    Column("STATE", lambda row: row.state, cut=False),
    Column("PROXY", _browser_proxy, leave_out=1),
    Column("SESSIONS", lambda row: row.session_names, leave_out=2),
    Column("UPDATED", lambda row: row.updated_at_ms, field="updated_at_ms", cut=False,
           leave_out=4),
    replace(_field_column("desc"), leave_out=3),
)  # fmt: skip
# `browser list-profiles`: the list a profile is in says its source type, and a managed
# profile's id holds its browser's id. Profile paths share their start (the user's home, the
# browser's folder): a cut path keeps its end.
_PROFILE_COLUMNS = (
    *(
        _field_column(name)
        for name in ("profile_id", "profile_name", "browser_name", "account_email", "desc")
    ),
    replace(_field_column("path"), keep_end=True),
)
_CHOSEN_COLUMNS = {"BrowserItem": _BROWSER_COLUMNS, "ProfileItem": _PROFILE_COLUMNS}


def _holds_records(field: FieldInfo) -> bool:
    args = get_args(field.annotation)
    return (
        get_origin(field.annotation) is list
        and len(args) == 1
        and isinstance(args[0], type)
        and issubclass(args[0], BaseModel)
    )


def _columns_of(rows: list[BaseModel]) -> list[Column]:
    record = type(rows[0])
    candidates = _CHOSEN_COLUMNS.get(record.__name__) or tuple(
        # A record's own fields are left out from the last one on; the first always stays.
        replace(_field_column(name), leave_out=position)
        for position, name in enumerate(record.model_fields)
    )
    return [c for c in candidates if any(c.value_of(row) is not None for row in rows)]


def _line_width(widths: list[int]) -> int:
    return sum(widths) + len(_GAP) * (len(widths) - 1)


def _fit(widths: list[int], columns: list[Column], limit: int) -> list[int]:
    """Narrow the widest cuttable column, one at a time, until the line fits ``limit``; a
    column keeps its header whole and at least ``_MIN_CUT_WIDTH`` columns."""
    widths = list(widths)
    floors = [max(_MIN_CUT_WIDTH, display_width(c.header)) for c in columns]
    excess = _line_width(widths) - limit
    while excess > 0:
        cuttable = [i for i, c in enumerate(columns) if c.cut and widths[i] > floors[i]]
        if not cuttable:
            break
        widest = max(cuttable, key=lambda i: widths[i])
        widths[widest] -= 1
        excess -= 1
    return widths


def _shown(columns: list[Column], natural: list[int], limit: int) -> list[int]:
    """Which columns (their indexes) the table shows: all, unless even cut to their floors they
    are wider than ``limit``; then those first to leave out go until the rest fit."""
    shown = list(range(len(columns)))
    while True:
        fitted = _fit([natural[i] for i in shown], [columns[i] for i in shown], limit)
        optional = [i for i in shown if columns[i].leave_out]
        if _line_width(fitted) <= limit or not optional:
            return shown
        shown.remove(max(optional, key=lambda i: columns[i].leave_out))


def render_rows(
    rows: list[BaseModel], width: int | None = None, encoding: str | None = None
) -> list[str]:
    """The table of ``rows``, fitted to ``width`` columns (the terminal's by default), its text
    escaped where ``encoding`` (none: UTF-8) cannot write it."""
    if not rows:
        return ["(none)"]
    columns = _columns_of(rows)
    cells = [[_cell(c.value_of(row), c.field, encoding) for c in columns] for row in rows]
    header = [c.header for c in columns]
    natural = [max(map(display_width, column)) for column in zip(header, *cells, strict=True)]
    limit = width or terminal_width()
    shown = _shown(columns, natural, limit)
    columns = [columns[i] for i in shown]
    header = [header[i] for i in shown]
    cells = [[row[i] for i in shown] for row in cells]
    widths = _fit([natural[i] for i in shown], columns, limit)
    ellipsis = ellipsis_for(encoding)

    def line(texts: list[str]) -> str:
        fitted = (
            pad_to_width(cut_to_width(t, w, keep_end=c.keep_end, ellipsis=ellipsis), w)
            for t, w, c in zip(texts, widths, columns, strict=True)
        )
        return _GAP.join(fitted).rstrip()

    return [line(header), *(line(row) for row in cells)]


def terminal_width() -> int:
    return shutil.get_terminal_size(_FALLBACK_TERMINAL_SIZE).columns


def render_table(result: BaseModel, width: int | None = None, encoding: str | None = None) -> str:
    lines: list[str] = []
    tables: list[tuple[str, list[BaseModel]]] = []
    for name, field in type(result).model_fields.items():
        value = getattr(result, name)
        if _holds_records(field):
            tables.append((name, value))
        elif value is not None:
            lines.append(f"{name}: {_cell(value, name, encoding)}")
    for name, rows in tables:
        if lines:
            lines.append("")
        if len(tables) > 1:
            lines.append(f"{name}:")
        lines.extend(render_rows(rows, width, encoding))
    return "\n".join(lines)
