"""The user's home where HOME names none: an empty HOME counts as unset, so the console script
and a forwarded command laid over the daemon's variables both take the password database's
home, and with it the same tide-loom folder."""

from __future__ import annotations

import os
import pwd
import subprocess
from pathlib import Path

import pytest
from support.command_line import console_script
from support.password_home import needs_private_mounts, with_password_home
from tide_loom_cli.conf.env import home_dir, reading_environ
from tide_loom_cli.conf.paths import root_as_spelled
from tide_loom_cli.registry import Registry


@needs_private_mounts
@pytest.mark.parametrize("home_variable", ["", None], ids=["empty", "unset"])
def test_the_console_script_keeps_its_folder_in_the_password_database_home(
    home_variable, tmp_path, monkeypatch
):
    monkeypatch.delenv("TIDE_LOOM_HOME")
    home = tmp_path / "home"
    home.mkdir()
    env = {name: value for name, value in os.environ.items() if name != "HOME"}
    if home_variable is not None:
        env["HOME"] = home_variable
    create = [str(console_script()), "browser", "create", "--type", "chrome", "--name", "one",
              "--desc", ""]  # fmt: skip

    result = subprocess.run(with_password_home(home, create), env=env, capture_output=True,
                            text=True, timeout=120)  # fmt: skip

    assert result.returncode == 0, result.stdout + result.stderr
    registry = Registry(registry_path=home / ".tide-loom" / "registry.db")
    assert [browser.name for browser in registry.list_browsers()] == ["one"]


@pytest.mark.parametrize("home_variable", ["", None, "/home/elsewhere"])
def test_the_process_and_a_forwarded_commands_variables_find_the_home_by_one_rule(
    home_variable, monkeypatch
):
    monkeypatch.delenv("TIDE_LOOM_HOME")
    if home_variable is None:
        monkeypatch.delenv("HOME", raising=False)
    else:
        monkeypatch.setenv("HOME", home_variable)
    expected = Path(home_variable or pwd.getpwuid(os.getuid()).pw_dir)

    own = (home_dir(), root_as_spelled())
    with reading_environ({"HOME": home_variable} if home_variable is not None else {}):
        laid_over = (home_dir(), root_as_spelled())

    assert own == laid_over == (expected, expected / ".tide-loom")
