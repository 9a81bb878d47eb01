"""The Typer releases the command line declares, and a Typer without the private code it reaches
into where that exists (`typer._coercion.build_runtime_param`, new in 0.29): the console script
starts on either and checks its options as before."""

from __future__ import annotations

import importlib.metadata
import json
import os
import subprocess
import sys

import pytest
from packaging.requirements import Requirement
from support.command_line import local_registry

# The console script with Typer's private checker builder gone, as on an older release; Typer
# itself was loaded whole before and keeps its own reference.
WITHOUT_PRIVATE_MODULE = """
import sys
import typer._coercion
import typer.core
del typer._coercion.build_runtime_param
sys.argv[0] = "tide-loom"
from tide_loom_cli.console import main
main()
"""
HANG_GUARD_SECONDS = 120


def test_the_typer_under_test_is_in_the_declared_range():
    [typer] = [
        Requirement(text)
        for text in importlib.metadata.requires("tide-loom")
        if Requirement(text).name == "typer"
    ]
    assert typer.specifier.contains(importlib.metadata.version("typer"))
    assert any(spec.operator == "<" for spec in typer.specifier), "private modules need a cap"


def run_without_private_module(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", WITHOUT_PRIVATE_MODULE, *args],
        capture_output=True, text=True, env=dict(os.environ), timeout=HANG_GUARD_SECONDS,
    )  # fmt: skip


def test_the_command_line_runs_without_it():
    created = run_without_private_module(
        "browser", "create", "--type", "chrome", "--name", "on an older typer", "--desc", ""
    )
    assert created.returncode == 0, created.stderr
    assert [b.id for b in local_registry().list_browsers()] == [json.loads(created.stdout)["id"]]


@pytest.mark.parametrize(
    "args, says",
    [
        (["browser", "create", "--type", "chrome", "--name", "n", "--desc", "",
          "--static-proxy", "0"], "Invalid value for '--static-proxy'"),
        (["browser", "create", "--type", "firefox", "--name", "n", "--desc", ""],
         "Invalid value for '--type'"),
        (["browser", "update", "b1", "--confirm-before-use", "maybe"],
         "Option '--confirm-before-use' takes no value, or one of the words true, false"),
    ],
)  # fmt: skip
def test_options_are_still_checked_without_it(args, says):
    refused = run_without_private_module(*args)
    assert refused.returncode == 2, refused.stdout + refused.stderr
    assert says in refused.stderr
    assert "Traceback" not in refused.stderr
