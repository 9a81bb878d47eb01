"""An on/off flag followed by "true" or "false" reads as the flag the word means; another
word after a flag, one the command has no place for, is refused with what the flag takes."""

from __future__ import annotations

import pytest
import typer
from support.command_line import run_cli
from tide_loom_cli.commands.flag_words import FlagWordsCommand, with_flag_words
from typer.testing import CliRunner

app = typer.Typer()


@app.command(cls=FlagWordsCommand)
def update(
    browser_id: str,
    confirm: bool | None = typer.Option(None, "--confirm/--no-confirm"),
    name: str = typer.Option("", "--name"),
    force: bool = typer.Option(False, "--force"),
) -> None:
    pass


COMMAND = typer.main.get_command(app)


@pytest.mark.parametrize(
    "args, read",
    [
        (["b1", "--confirm", "true"], ["b1", "--confirm"]),
        (["b1", "--confirm", "False"], ["b1", "--no-confirm"]),
        (["--confirm", "b1"], ["--confirm", "b1"]),  # any other word stays what it was
        (["b1", "--confirm"], ["b1", "--confirm"]),
        (["--name", "true", "b1"], ["--name", "true", "b1"]),  # not an on/off flag
        (["--force", "true"], ["--force", "true"]),  # a flag without an off form
        (["--", "--confirm", "true"], ["--", "--confirm", "true"]),  # after "--" all is verbatim
    ],
)
def test_flag_words(args, read):
    assert with_flag_words(COMMAND, args) == read


@pytest.mark.parametrize(
    "args, says",
    [
        (["browser", "update", "b1", "--confirm-before-use", "maybe"],
         "Option '--confirm-before-use' takes no value, or one of the words true, false; "
         "got 'maybe'."),
        (["browser", "create", "--type", "chrome", "--name", "n", "--desc", "d",
          "--confirm-before-use", "maybe"],
         "Option '--confirm-before-use' takes no value; got 'maybe'."),
    ],
)  # fmt: skip
def test_a_word_the_flag_does_not_take_is_named_with_the_words_it_takes(args, says):
    outcome = run_cli(*args)
    assert outcome.exit_code == 2
    assert says in outcome.stderr
    assert "unexpected extra argument" not in outcome.stderr


def test_a_word_after_a_flag_that_the_command_places_is_no_mistake():
    result = CliRunner().invoke(app, ["--confirm", "b1", "extra"])
    assert result.exit_code == 2
    assert "Got unexpected extra argument(s) (extra)" in result.output
    assert CliRunner().invoke(app, ["--force", "b1"]).exit_code == 0
