"""An on/off flag followed by "true" or "false" reads as the flag the word means; another
word after a flag, one the command has no place for, is refused with what the flag takes."""

from __future__ import annotations

import pytest
import typer
from support.command_line import run_cli
from support.console_script import run_console_script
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
        (["b1", "--no-confirm", "true"], ["b1", "--no-confirm", "true"]),  # the off form takes none
        (["b1", "--confirm=TRUE"], ["b1", "--confirm"]),
        (["--confirm=false", "b1"], ["--no-confirm", "b1"]),
        (["b1", "--confirm=maybe"], ["b1", "--confirm=maybe"]),  # left for the parser to refuse
        (["--", "--confirm=true"], ["--", "--confirm=true"]),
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
        (["browser", "update", "b1", "--confirm-before-use=maybe"],
         "Option '--confirm-before-use' takes no value, or one of the words true, false; "
         "got 'maybe'."),
        (["browser", "update", "b1", "--no-confirm-before-use=true"],
         "Option '--no-confirm-before-use' takes no value; got 'true'. To give the setting as a "
         "word, write --confirm-before-use true or --confirm-before-use false."),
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


@pytest.mark.parametrize("word", ["true", "false", "FALSE"])
def test_a_word_after_the_off_form_is_named_with_the_on_form_that_takes_it(word):
    outcome = run_console_script("browser", "update", "b1", "--no-confirm-before-use", word)
    assert outcome.exit_code == 2
    error = outcome.stderr.splitlines()[-1]
    assert error == (
        f"Error: Option '--no-confirm-before-use' takes no value; got '{word}'. To give the "
        "setting as a word, write --confirm-before-use true or --confirm-before-use false."
    )
