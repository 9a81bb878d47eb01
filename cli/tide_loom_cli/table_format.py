"""Plain-text rendering of command results for ``--format table``.

A result's scalar fields become "name: value" lines; each field holding a list of records
becomes a table with one column per record field that has a value somewhere.
"""

from __future__ import annotations

from typing import Any, get_args, get_origin

from pydantic import BaseModel
from pydantic.fields import FieldInfo

_EMPTY = "-"


def _cell(value: Any) -> str:
    if value is None:
        return _EMPTY
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, (list, tuple)):
        return ", ".join(_cell(item) for item in value) or _EMPTY
    return " ".join(str(value).split("\n"))


def _holds_records(field: FieldInfo) -> bool:
    args = get_args(field.annotation)
    return (
        get_origin(field.annotation) is list
        and len(args) == 1
        and isinstance(args[0], type)
        and issubclass(args[0], BaseModel)
    )


def render_rows(rows: list[BaseModel]) -> list[str]:
    if not rows:
        return ["(none)"]
    names = list(type(rows[0]).model_fields)
    columns = [n for n in names if any(getattr(row, n, None) is not None for row in rows)]
    cells = [[_cell(getattr(row, name, None)) for name in columns] for row in rows]
    header = [name.upper() for name in columns]
    widths = [max(len(text) for text in column) for column in zip(header, *cells, strict=True)]

    def line(texts: list[str]) -> str:
        return "  ".join(t.ljust(w) for t, w in zip(texts, widths, strict=True)).rstrip()

    return [line(header), *(line(row) for row in cells)]


def render_table(result: BaseModel) -> str:
    lines: list[str] = []
    tables: list[tuple[str, list[BaseModel]]] = []
    for name, field in type(result).model_fields.items():
        value = getattr(result, name)
        if _holds_records(field):
            tables.append((name, value))
        elif value is not None:
            lines.append(f"{name}: {_cell(value)}")
    for name, rows in tables:
        if lines:
            lines.append("")
        if len(tables) > 1:
            lines.append(f"{name}:")
        lines.extend(render_rows(rows))
    return "\n".join(lines)
