"""On/off flags that also take the words ``true`` and ``false``.

``--confirm-before-use true`` reads as ``--confirm-before-use`` and ``--confirm-before-use
false`` as ``--no-confirm-before-use``, as the option's help promises; a flag given alone keeps
its usual meaning.
"""

from __future__ import annotations

import typer
from typer.core import TyperCommand, TyperOption

_WORDS = {"true": True, "false": False}


def _on_off_flags(command: TyperCommand) -> dict[str, TyperOption]:
    return {
        name: param
        for param in command.params
        if isinstance(param, TyperOption) and param.is_flag and param.secondary_opts
        for name in param.opts
    }


def with_flag_words(command: TyperCommand, args: list[str]) -> list[str]:
    """``args`` with each "<on flag> true|false" pair written as the flag it means."""
    flags = _on_off_flags(command)
    out: list[str] = []
    rest = iter(args)
    for arg in rest:
        if arg == "--":
            out.append(arg)
            out.extend(rest)
            break
        option = flags.get(arg)
        if option is None:
            out.append(arg)
            continue
        word = next(rest, None)
        if word is not None and word.lower() in _WORDS:
            out.append(option.opts[0] if _WORDS[word.lower()] else option.secondary_opts[0])
            continue
        out.append(arg)
        if word is not None:
            out.append(word)
    return out


class FlagWordsCommand(TyperCommand):
    def parse_args(self, ctx: typer.Context, args: list[str]) -> list[str]:
        return super().parse_args(ctx, with_flag_words(self, args))
