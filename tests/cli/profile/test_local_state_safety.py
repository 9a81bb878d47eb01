"""A ``Local State`` file is outside data: whatever it holds, `browser list-profiles` lists only
profile folders of the user-data directory itself, and a file it cannot use is skipped with a
warning instead of failing the command or stalling it."""

from __future__ import annotations

import os

import pytest
from support.chrome_layout import cookie_database
from support.console_script import run_console_script


def listed_paths(outcome) -> list[str]:
    assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
    return [profile["path"] for profile in outcome.answer["local_profiles"]]


@pytest.mark.parametrize("crafted", ["{outside}", "..", ".", "../../../elsewhere", "Default/../.."])
def test_local_state_names_only_folders_of_the_user_data_directory(chrome_home, tmp_path,
                                                                   crafted):  # fmt: skip
    outside = tmp_path / "elsewhere"
    cookie_database(outside / "Network" / "Cookies", [("bank.example", "sid")])
    (outside / "Preferences").write_text("{}")
    default = chrome_home.add_profile("Default", name="Personal")
    state = chrome_home.local_state()
    name = crafted.format(outside=outside)
    state["profile"]["info_cache"][name] = {"name": "Looks harmless"}
    chrome_home.write_local_state(state)

    assert listed_paths(run_console_script("browser", "list-profiles")) == [str(default)]


def nested_too_deeply(path):
    path.write_text('{"profile": ' + "[" * 200_000 + "]" * 200_000 + "}")


def fifo(path):
    path.unlink()
    os.mkfifo(path)  # nothing ever writes to it


@pytest.mark.parametrize("spoil, reason", [(nested_too_deeply, "nested too deeply"),
                                           (fifo, "not a regular file")])  # fmt: skip
def test_unusable_local_state_is_skipped_with_a_warning(chrome_home, spoil, reason):
    default = chrome_home.add_profile("Default", name="Personal")
    spoil(chrome_home.user_data_dir() / "Local State")

    outcome = run_console_script("browser", "list-profiles")
    assert listed_paths(outcome) == [str(default)]  # found through its Preferences file
    assert "Local State" in outcome.stderr and reason in outcome.stderr
    assert "Traceback" not in outcome.stderr
