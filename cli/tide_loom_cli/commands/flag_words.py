"""On/off flags that also take the words ``true`` and ``false``.

``--confirm-before-use true`` (or ``--confirm-before-use=true``) reads as
``--confirm-before-use`` and ``--confirm-before-use false`` as ``--no-confirm-before-use``, as
the option's help promises; a flag given alone keeps its usual meaning. A word after a flag that
the command cannot place (also after the off form, ``--no-confirm-before-use true``), or one
written to a flag with "=", is refused by saying what the flag takes, not as a stray argument.
"""

from __future__ import annotations

import typer
from typer.core import TyperCommand, TyperOption

from tide_loom_cli.commands.coercion import OnDemandChecks

_WORDS = {"true": True, "false": False}
# "Got unexpected extra argument(s) (a b)"; one word is "argument (a)" in some Click releases.
_EXTRA_ARGUMENTS = "Got unexpected extra argument"
# "Option '--flag' does not take a value.": a flag written "--flag=word".
_TAKES_NO_VALUE = "does not take a value"

# Typer's public BadParameter is a usage error in every release, whichever Click it carries
# (its own copy from 0.26 on, Click itself before): its base is what the parser raises.
UsageError = next(c for c in typer.BadParameter.__mro__ if c.__name__ == "UsageError")


def _flags(command: TyperCommand) -> dict[str, TyperOption]:
    """Each flag of ``command`` under every name it has, an on/off flag's off form included."""
    return {
        name: param
        for param in command.params
        if isinstance(param, TyperOption) and param.is_flag
        for name in (*param.opts, *param.secondary_opts)
    }


def _on_off_flags(command: TyperCommand) -> dict[str, TyperOption]:
    """The on forms of the on/off flags, which take the words."""
    return {
        name: flag
        for name, flag in _flags(command).items()
        if flag.secondary_opts and name in flag.opts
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
        flag, equals, word = arg.partition("=")
        option = flags.get(flag) if equals else None
        if option is not None and word.lower() in _WORDS:
            out.append(option.opts[0] if _WORDS[word.lower()] else option.secondary_opts[0])
            continue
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
    on_forms = _on_off_flags(command)
    found = []
    for flag, word in zip(args, args[1:], strict=False):
        if flag == "--":
            break
        if flag not in flags or word.startswith("-"):
            continue
        if flag in on_forms and word.lower() in _WORDS:
            continue
        found.append((flag, word))
    return found


def flags_given_a_value(command: TyperCommand, args: list[str]) -> list[tuple[str, str]]:
    """(flag, word) for each flag written "--flag=word" that the flag does not take."""
    flags = _flags(command)
    found = []
    for arg in args:
        if arg == "--":
            break
        flag, equals, word = arg.partition("=")
        if equals and flag in flags:
            found.append((flag, word))
    return found


def what_the_flag_takes(command: TyperCommand, flag: str, word: str) -> str:
    option = _flags(command)[flag]
    if flag in option.secondary_opts:
        on = option.opts[0]
        return (
            f"Option '{flag}' takes no value; got '{word}'. To give the setting as a word, "
            f"write {on} true or {on} false."
        )
    if option.secondary_opts:
        return f"Option '{flag}' takes no value, or one of the words true, false; got '{word}'."
    return f"Option '{flag}' takes no value; got '{word}'."


class FlagWordsCommand(OnDemandChecks, TyperCommand):
    def parse_args(self, ctx: typer.Context, args: list[str]) -> list[str]:
        try:
            return super().parse_args(ctx, with_flag_words(self, args))
        except UsageError as exc:
            if _TAKES_NO_VALUE in exc.message:
                for flag, word in flags_given_a_value(self, args):
                    if f"'{flag}'" in exc.message:
                        raise UsageError(what_the_flag_takes(self, flag, word), ctx) from None
                raise
            if not exc.message.startswith(_EXTRA_ARGUMENTS):
                raise
            words = exc.message.removeprefix(_EXTRA_ARGUMENTS).removeprefix("(s)")
            words = words.removeprefix(" (").removesuffix(")")
            extra = f" {words} "
            for flag, word in words_after_flags(self, args):
                if f" {word} " in extra:
                    raise UsageError(what_the_flag_takes(self, flag, word), ctx) from None
            raise
