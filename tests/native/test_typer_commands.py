"""Typer registers a toolkit function as a command, exactly as it would a Python function."""

import inspect
from typing import Optional  # noqa: F401  (resolves the twin's text annotation)

import _loom_probe_cli as cli
import pytest
import typer
from typer.testing import CliRunner


def greet(
    name: "str" = cli.greet.__defaults__[0],
    count: "int" = cli.greet.__defaults__[1],
    loud: "bool" = cli.greet.__defaults__[2],
    title: "Optional[str]" = cli.greet.__defaults__[3],  # noqa: UP045
) -> "None":
    """Greet someone by name."""
    text = name if title is None else f"{title} {name}"
    text = f"Hello {text}"
    for _ in range(int(count)):
        print(text.upper() if loud else text)


def run(command, args):
    app = typer.Typer()
    app.command()(command)
    result = CliRunner().invoke(app, args)
    return result.exit_code, result.output


def test_typer_sees_the_declared_defaults():
    parameters = inspect.signature(cli.greet).parameters
    assert isinstance(parameters["count"].default, typer.models.OptionInfo)
    assert isinstance(parameters["name"].default, typer.models.ArgumentInfo)
    assert [p.default for p in parameters.values()] == list(cli.greet.__defaults__)


@pytest.mark.parametrize(
    "args",
    [
        ["World"],
        ["World", "--count", "2", "--loud"],
        ["World", "-c", "1", "--title", "Dr."],
        ["--help"],
        [],
        ["World", "--count", "many"],
    ],
)
def test_command_runs_like_its_python_twin(args):
    assert run(cli.greet, args) == run(greet, args)


def test_command_output():
    assert run(cli.greet, ["World", "-c", "2", "--loud"]) == (0, "HELLO WORLD\nHELLO WORLD\n")
