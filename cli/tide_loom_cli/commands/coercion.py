"""Typer's value checks, built only for a value that needs one.

Typer checks every parameter's value through a validator it builds on first use, also for a
value nobody gave: an absent flag (none) or an option left at its declared default. Building
one costs milliseconds and loads the validation library, on every start of the command line.
Here such values pass as they are (Typer would return them unchanged), and the validator is
built for the first value that was actually given.

Typer has no public hook for this: its parameters build their checker through
``get_runtime_param()`` into ``_runtime_param`` when that is unset, and the stand-in is placed
there before the first value arrives. That is Typer's private code of the releases pyproject.toml
allows; a Typer without it (before 0.29, which checks values through Click's types) is used as
it comes.
"""

from __future__ import annotations

import enum
from typing import Any

import typer
from typer.core import TyperGroup

try:
    from typer._coercion import build_runtime_param
    from typer.core import _TyperParameter
except ImportError:
    build_runtime_param = None


class _CheckWhenGiven:
    """Stands in for Typer's checker of one parameter until a value needs the real one."""

    def __init__(self) -> None:
        self._checker: Any = None

    def coerce(self, value: Any, param: Any, ctx: typer.Context) -> Any:
        if value is None:
            return () if param.multiple or param.nargs == -1 else None
        if value is param.default and type(value) is param.type_descriptor.annotation:
            return value
        if self._checker is None:
            self._checker = build_runtime_param(param.type_descriptor)
        try:
            return self._checker.coerce(value, param=param, ctx=ctx)
        except typer.BadParameter as exc:
            raise typer.BadParameter(_in_our_words(exc, value, param), ctx, param) from None


def _in_our_words(exc: typer.BadParameter, value: Any, param: Any) -> str:
    """What is wrong with ``value``, said plainly: the checker's words are the validation
    library's ("Value error, ...", "Input should be a valid integer, ...")."""
    kind = param.type_descriptor.annotation
    if isinstance(kind, type) and issubclass(kind, enum.Enum):
        choices = " or ".join(str(member.value) for member in kind)
        return f"{str(value)!r} is not a choice: use {choices}."
    if kind is int:
        bound = _bound_missed(exc)
        if bound is not None:
            return f"{str(value)!r} is out of range: it should be {bound}."
        return f"{str(value)!r} is not a whole number."
    return exc.message.removeprefix("Value error, ")


# The validation library's kinds of error for a number outside an option's min or max.
_OUT_OF_RANGE = frozenset({"greater_than_equal", "greater_than", "less_than_equal", "less_than"})


def _bound_missed(exc: typer.BadParameter) -> str | None:
    """The bound a whole number missed ("greater than or equal to 1"), as the checker words it;
    none where the value was no whole number at all."""
    errors = getattr(exc.__cause__, "errors", None)
    if errors is None:
        return None
    for error in errors(include_url=False):
        if error.get("type") in _OUT_OF_RANGE:
            return str(error.get("msg", "")).removeprefix("Input should be ") or None
    return None


def check_given_values_only(params: list[Any]) -> list[Any]:
    """``params``, each Typer parameter set to build its checker only when a value needs it."""
    if build_runtime_param is None:
        return params
    for param in params:
        if isinstance(param, _TyperParameter) and getattr(param, "_runtime_param", 0) is None:
            param._runtime_param = _CheckWhenGiven()  # type: ignore[assignment]
    return params


class OnDemandChecks:
    """Command or group mixin: its parameters' checkers are built on demand."""

    def get_params(self, ctx: typer.Context) -> list[Any]:
        return check_given_values_only(super().get_params(ctx))  # type: ignore[misc]


class CommandGroup(OnDemandChecks, TyperGroup):
    """A command group whose options are checked only when given."""
