"""Fixtures of the interrupted and concurrent command tests: a source profile to import and
the `browser create --source-profile` process that imports it."""

from __future__ import annotations

import os
import subprocess
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path

import pytest
from support.command_line import console_script
from support.processes import started_processes

from .killed_create import NAME


@pytest.fixture
def source_profile(fleet, chrome_home, server_account) -> tuple[Path, str]:
    """A local Chrome profile with one cookie: its path and its profile id."""
    path = chrome_home.add_profile("Default", name="Personal", cookies=[("shop.example", "sid")])
    profile_id = fleet._get_registry().upsert_profile(path=path, browser_name="Chrome")["id"]
    return path, profile_id


@pytest.fixture
def create_process() -> Iterator[Callable[..., subprocess.Popen]]:
    """`create_process(type, profile_id, prefix=())`: the console script creating NAME from the
    profile (none: from no profile), its command line after `prefix` (a program it runs
    under)."""
    with started_processes() as started:

        def start(browser_type: str, profile_id: str | None, prefix: Sequence[str] = ()):
            source = ["--source-profile", profile_id] if profile_id is not None else []
            command = [*prefix, str(console_script()), "browser", "create", "--type",
                       browser_type, "--name", NAME, "--desc", "", *source]  # fmt: skip
            process = subprocess.Popen(
                command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ)
            )
            started.append(process)
            return process

        yield start
