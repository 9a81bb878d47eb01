"""On/off flags that also take the words ``true`` and ``false``.

``--confirm-before-use true`` reads as ``--confirm-before-use`` and ``--confirm-before-use
false`` as ``--no-confirm-before-use``, as the option's help promises; a flag given alone keeps
its usual meaning. A word after a flag that the command cannot place is refused by saying what
the flag takes, not as a stray argument.
"""

from __future__ import annotations

import typer
from typer._click.exceptions import UsageError
from typer.core import TyperCommand, TyperOption

from tide_loom_cli.commands.coercion import OnDemandChecks

_WORDS = {"true": True, "false": False}
_EXTRA_ARGUMENTS = "Got unexpected extra argument(s) ("


def _flags(command: TyperCommand) -> dict[str, TyperOption]:
    return {
        name: param
        for param in command.params
        if isinstance(param, TyperOption) and param.is_flag
        for name in param.opts
    }


def _on_off_flags(command: TyperCommand) -> dict[str, TyperOption]:
    return {name: flag for name, flag in _flags(command).items() if flag.secondary_opts}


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


def words_after_flags(command: TyperCommand, args: list[str]) -> list[tuple[str, str]]:
    """(flag, word) for each word right after a flag that is not one of the flag's words.

    Such a word may still be an argument of the command; it is a mistake only when the
    command has no place for it.
    """
    flags = _flags(command)
    found = []
    for flag, word in zip(args, args[1:], strict=False):
        if flag == "--":
            break
        option = flags.get(flag)
        if option is None or word.startswith("-"):
            continue
        if option.secondary_opts and word.lower() in _WORDS:
            continue
        found.append((flag, word))
    return found


def what_the_flag_takes(command: TyperCommand, flag: str, word: str) -> str:
    if _flags(command)[flag].secondary_opts:
        return f"Option '{flag}' takes no value, or one of the words true, false; got '{word}'."
    return f"Option '{flag}' takes no value; got '{word}'."


class FlagWordsCommand(OnDemandChecks, TyperCommand):
    def parse_args(self, ctx: typer.Context, args: list[str]) -> list[str]:
        try:
            return super().parse_args(ctx, with_flag_words(self, args))
        except UsageError as exc:
            if not exc.message.startswith(_EXTRA_ARGUMENTS):
                raise
            extra = f" {exc.message.removeprefix(_EXTRA_ARGUMENTS).removesuffix(')')} "
            for flag, word in words_after_flags(self, args):
                if f" {word} " in extra:
                    raise UsageError(what_the_flag_takes(self, flag, word), ctx) from None
            raise
