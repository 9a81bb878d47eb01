"""The tide-loom folder as the `tide-loom` console script meets it: refused in one line, before
anything is written there, when its path is not UTF-8 or when it is not the user's own (nor is a
folder above it, through which another user could swap it); made owner-only, with the folders
above it that it needs, whatever the umask."""

from __future__ import annotations

import json
import os
import stat

import pytest
from support.console_script import run_console_script
from support.other_user import FOLDERS_OTHERS_CAN_CHANGE, shared_folder_name

URL = "https://example.org/"

# Every command line that reads or writes the tide-loom folder.
COMMANDS = {
    "create": ("browser", "create", "--type", "chrome", "--name", "c", "--desc", ""),
    "list": ("browser", "list"),
    "update": ("browser", "update", "br-0001", "--name", "n"),
    "delete": ("browser", "delete", "br-0001"),
    "list-profiles": ("browser", "list-profiles"),
    "import-profile": ("browser", "import-profile", "br-0001", "p1"),
    "proxy-regions": ("proxy", "regions"),
    "open": ("--session", "s", "browser", "open", "br-0001", URL),
}


def refusal(outcome) -> dict:
    """The command's one-line refusal."""
    assert outcome.exit_code == 1, outcome.stdout
    assert "Traceback" not in outcome.stderr, outcome.stderr
    answer = json.loads(outcome.stdout)
    assert "\n" not in answer["error"]
    return answer


@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
def test_a_folder_whose_path_is_not_utf8_is_refused_by_every_command(command, tmp_path):
    root = os.fsdecode(os.fsencode(tmp_path) + b"/h\xffome")

    answer = refusal(run_console_script(*command, env={"TIDE_LOOM_HOME": root}))

    assert answer["error_name"] == "REGISTRY_INVALID_PARAM"
    assert answer["error"].startswith('The tide-loom folder "') and "\\xff" in answer["error"]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("where", ["the folder", "a folder above it"])
@pytest.mark.parametrize("make_root", FOLDERS_OTHERS_CAN_CHANGE)
@pytest.mark.parametrize(
    "command",
    [
        ("browser", "create", "--type", "stealth", "--name", "s", "--desc", "",
         "--dynamic-proxy", "us"),
        COMMANDS["list"],
        COMMANDS["open"],
    ],
    ids=["create-with-key", "list", "open"],
)  # fmt: skip
def test_a_folder_others_can_change_is_refused_before_the_key_is_written_there(
    make_root, command, where, product_server, tmp_path
):
    with shared_folder_name() as shared:
        changeable = make_root(shared, tmp_path)
        root = changeable if where == "the folder" else changeable / "home"
        key = {"TIDE_LOOM_API_KEY": "victims-key"}

        answer = refusal(run_console_script(*command, env={"TIDE_LOOM_HOME": str(root), **key}))

        assert answer["error_name"] == "CLI_SETTINGS_INVALID"
        assert answer["error"].startswith(f'The tide-loom folder "{root}" ')
        assert f'"{changeable}"' in answer["error"] and "TIDE_LOOM_HOME" in answer["error"]
        assert os.listdir(changeable) == []


def test_the_folder_and_those_made_above_it_are_owner_only_whatever_the_umask(tmp_path):
    above = tmp_path / "above"
    root = above / "middle" / "root"
    previous = os.umask(0)
    try:
        created = run_console_script(*COMMANDS["create"], env={"TIDE_LOOM_HOME": str(root)})
    finally:
        os.umask(previous)

    assert created.exit_code == 0, created.stdout
    made = (above, above / "middle", root)
    assert [stat.S_IMODE(folder.stat().st_mode) for folder in made] == [0o700] * len(made)
