"""Two opens of one browser in two cold sessions at once, through the `tide-loom` console script
as two users' shells run them: one starts the browser and is told so truly (its kernel stays up
and is recorded), the other is refused clearly, and no two kernels ever share a profile."""

from __future__ import annotations

import json
import os
import subprocess
from collections import Counter
from pathlib import Path

import pytest
from support.command_line import CliOutcome, console_script, run_cli
from support.sessions import kill_servers_of
from tide_loom_cli.command_daemon.session import state_store

from .session_commands import URL, listed_state

ROUNDS = 3
_HANG_GUARD_SECONDS = 120
# A refusal names the session that holds the browser: running there, or being started there.
_REFUSALS = {
    "REGISTRY_BROWSER_RUNNING": "is already running in session",
    "ALREADY_STARTING": "is being started in session",
}


def _open_both_at_once(browser_id: str, sessions: tuple[str, str]) -> list[CliOutcome]:
    commands = [
        subprocess.Popen(
            [str(console_script()), "--session", session, "browser", "open", browser_id, URL],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=dict(os.environ),
        )  # fmt: skip
        for session in sessions
    ]
    outcomes = []
    for command in commands:
        stdout, stderr = command.communicate(timeout=_HANG_GUARD_SECONDS)
        outcomes.append(CliOutcome(command.returncode, stdout.decode(), stderr.decode()))
    return outcomes


def _kernel_profiles(home: Path) -> Counter:
    """How many live kernels run from each profile folder under the test's root."""
    profiles: Counter = Counter()
    for entry in os.scandir("/proc"):
        try:
            argv = Path(entry.path, "cmdline").read_bytes().split(b"\0")
            state = Path(entry.path, "stat").read_bytes().rpartition(b")")[2][1:2]
        except OSError:
            continue
        folders = [a.partition(b"=")[2] for a in argv if a.startswith(b"--user-data-dir=")]
        if state != b"Z" and folders and folders[0].startswith(os.fsencode(home)):
            profiles[folders[0]] += 1
    return profiles


@pytest.fixture
def racing_sessions(sessions):
    """Session names of each round; their servers, started by the console script, are no
    children of the test: stopped at its end (and killed when they outlive that)."""
    names = [(f"a{n}", f"b{n}") for n in range(ROUNDS)]
    sessions.used.update(name for pair in names for name in pair)
    yield names
    for pair in names:
        for name in pair:
            kill_servers_of(name)


def test_two_opens_at_once_start_the_browser_once_and_say_so_truly(
    portal, product_server, tide_loom_home, racing_sessions
):
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    (tide_loom_home / "settings.json").write_text(
        json.dumps({"api_key": "account-key-1", "server_url": product_server.base_url})
    )
    for pair in racing_sessions:
        created = run_cli("browser", "create", "--type", "stealth", "--name", pair[0], "--desc",
                          "", "--dynamic-proxy", "us")  # fmt: skip
        assert created.exit_code == 0, created.stdout
        browser_id = created.answer["id"]

        outcomes = _open_both_at_once(browser_id, pair)

        assert sorted(o.exit_code for o in outcomes) == [0, 1], outcomes
        [(winner, opened)] = [
            (s, o) for s, o in zip(pair, outcomes, strict=True) if o.exit_code == 0
        ]
        [refusal] = [o.answer for o in outcomes if o.exit_code == 1]
        assert refusal["error_name"] in _REFUSALS, refusal
        assert f'{_REFUSALS[refusal["error_name"]]} "{winner}"' in refusal["error"], refusal
        if refusal["error_name"] == "ALREADY_STARTING":
            assert refusal["error_data"] == {"retryable": True, "next_action": "retry"}
        # What the winner was told stays true: its kernel runs, recorded in its session.
        answer = opened.answer
        record = state_store.load_browser_runtime_record(answer["browser_key"])
        assert (record.browser_state, record.session_name) == ("running", winner)
        assert record.browser_pid == answer["browser_pid"]
        assert state_store.runtime_is_routable(record)
        assert listed_state(browser_id) == ("running", winner)
        # One kernel per browser, each on a profile of its own.
        profiles = _kernel_profiles(tide_loom_home)
        assert set(profiles.values()) == {1}, profiles
        assert len(profiles) == racing_sessions.index(pair) + 1, profiles
