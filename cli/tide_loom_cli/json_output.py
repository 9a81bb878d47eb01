"""The JSON document of a command response: two spaces of indent, non-ASCII text as it is.

The standard library's encoder runs in pure Python once it indents, which makes a long listing
cost several times its fields. Pydantic's compiled serializer writes the same text for texts,
whole numbers, truth values, none, lists and nested records, so responses made only of those
go through it. Others keep the standard library's way: a float can come out differently there
(1e-05 as 0.00001), and a field that holds anything (an error's data) may hold a float.

An output whose encoding cannot write a document's text (``PYTHONIOENCODING=ascii``) gets the
same document with ``\\u`` escapes, as ``ensure_ascii`` writes them.
"""

from __future__ import annotations

import re
import types
import typing
from typing import Any

from pydantic import AfterValidator, BaseModel, BeforeValidator

# Written alike by both encoders; their subclasses too (text and number enumerations).
_PLAIN_VALUES = (str, int, type(None))
_UNIONS = (typing.Union, types.UnionType)
# Validators that hand on a value of the annotated type (as the fields' own validators must).
_CHECKS = (AfterValidator, BeforeValidator)

# Response class -> whether the compiled serializer writes it as the standard library would.
_writes_alike: dict[type[BaseModel], bool] = {}


def _annotation_writes_alike(annotation: Any) -> bool:
    origin = typing.get_origin(annotation)
    if origin is typing.Annotated:
        # A checked value keeps its type; anything else (a serializer) may change the text.
        base, *extras = typing.get_args(annotation)
        checks_only = all(isinstance(extra, _CHECKS) for extra in extras)
        return checks_only and _annotation_writes_alike(base)
    if origin is list or origin in _UNIONS:
        return all(_annotation_writes_alike(arg) for arg in typing.get_args(annotation))
    if not isinstance(annotation, type) or origin is not None:
        return False
    if issubclass(annotation, BaseModel):
        return _model_writes_alike(annotation)
    return issubclass(annotation, _PLAIN_VALUES)


def _model_writes_alike(model: type[BaseModel]) -> bool:
    known = _writes_alike.get(model)
    if known is None:
        _writes_alike[model] = False  # a record that holds itself is judged once
        known = all(
            _annotation_writes_alike(field.annotation) for field in model.model_fields.values()
        )
        _writes_alike[model] = known
    return known


def response_json(response: BaseModel) -> str:
    if _model_writes_alike(type(response)):
        return response.model_dump_json(indent=2)
    import json  # the compiled serializer writes most responses

    return json.dumps(response.model_dump(mode="json"), indent=2, ensure_ascii=False)


# Outside its texts a JSON document is ASCII: every other character is in a text.
_NOT_ASCII = re.compile(r"[^\x00-\x7f]")


def _json_escape(match: re.Match[str]) -> str:
    code = ord(match.group())
    if code <= 0xFFFF:
        return f"\\u{code:04x}"
    code -= 0x10000  # written as a surrogate pair
    return f"\\u{0xD800 | code >> 10:04x}\\u{0xDC00 | code & 0x3FF:04x}"


def ascii_json(document: str) -> str:
    """``document`` with every character outside ASCII written as a ``\\u`` escape: the same
    document, which any encoding can write."""
    return _NOT_ASCII.sub(_json_escape, document)
