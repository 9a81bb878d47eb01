"""An on/off flag followed by "true" or "false" reads as the flag the word means."""

from __future__ import annotations

import pytest
import typer
from tide_loom_cli.commands.flag_words import FlagWordsCommand, with_flag_words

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
