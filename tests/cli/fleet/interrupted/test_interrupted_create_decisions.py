"""What `tide-loom browser list` decides about a stealth create that stopped waiting for the
server's answer, from what it finds: the create's own key or another, what the create noted,
where the server's time stands, and the account's browsers of the create's name. A browser is
deleted only when it is surely the create's: found in time, alone of its name, in the create's
own account; every other one found is kept and named in one line."""

from __future__ import annotations

import logging
from dataclasses import dataclass, field

import pytest
from support.command_line import local_registry, run_cli
from tide_loom_cli.registry import compute_api_key_hash

from ..conftest import API_KEY
from .killed_create import NAME, pending_create_names, server_time_over, shift_create_times

OTHER_KEY = "account-key-2"
LOGGER = "tide_loom_cli.commands.fleet"


@dataclass(frozen=True)
class Case:
    window: str = "open"  # "open", "over" or "doubted" (its times cannot be believed)
    found: int = 1  # browsers of the name no record holds, made after the create asked
    known: bool = True  # the create told which browsers of its name were there before
    before: int = 0  # browsers of the name there before the create asked
    noted: str | None = None  # an earlier undo's find: "listed", or "renamed" since
    key: str = "own"  # the create's key: "own", "other-same-account", "other-account"
    # What the list does: "wait" (the intent stays, nothing said), "delete", "drop" (the
    # intent goes, nothing said), or the words of its one line; and whether the intent stays.
    outcome: str = "delete"
    stays: bool = field(default=False)


CASES = {
    "in-time-one-found": Case(),
    "in-time-nothing-yet": Case(found=0, outcome="wait", stays=True),
    "in-time-only-those-there-before": Case(found=0, before=1, outcome="wait", stays=True),
    "in-time-several": Case(found=2, outcome="cannot be told apart, so none was deleted"),
    "could-not-tell-before": Case(known=False, outcome="could not tell which browsers"),
    "over-one-found": Case(window="over", outcome="found only after the server's time"),
    "over-nothing": Case(window="over", found=0, outcome="drop"),
    "doubted-one-found": Case(window="doubted", outcome="cannot be believed"),
    "doubted-nothing": Case(window="doubted", found=0, outcome="recorded times that cannot be"),
    "noted-still-listed": Case(window="over", found=0, noted="listed"),
    "noted-renamed-since": Case(found=0, noted="renamed", outcome="drop"),
    "other-key-same-account": Case(key="other-same-account"),
    "other-key-same-account-over": Case(key="other-same-account", window="over",
                                        outcome="found only after the server's time"),
    "other-account": Case(key="other-account", outcome="under another API key", stays=True),
    "other-account-nothing": Case(key="other-account", found=0, outcome="wait", stays=True),
}  # fmt: skip


def left_by_a_create(server_account, case: Case) -> list[str]:
    """The registry and the server as a create of NAME that stopped waiting leaves them under
    `case`; the ids of the server browsers of that name made since it asked."""
    browsers = server_account.browser_resources
    registry = local_registry()
    key_hash = compute_api_key_hash(API_KEY if case.key == "own" else OTHER_KEY)
    if case.key == "other-same-account":
        # A browser recorded under the create's key that this key lists too.
        shared = browsers.add(name="older")
        registry.sync_browser_from_server(
            browser_id=shared, name="older", desc="", mode="normal", proxy_type=None,
            dynamic_proxy=None, custom_proxy=None, static_proxy_id=None, api_key_hash=key_hash,
        )  # fmt: skip
    there_before = [browsers.add(name=NAME) for _ in range(case.before)]
    intent = registry.begin_create(
        name=NAME, api_key_hash=key_hash, known_server_ids=there_before if case.known else None
    )
    registry.release_claim(intent)  # its creator is gone
    made = [browsers.add(name=NAME) for _ in range(case.found)]
    if case.noted is not None:
        noted = browsers.add(name=NAME if case.noted == "listed" else "renamed by the user")
        registry.note_create_found(intent, noted)
        made.append(noted)
    if case.window == "over":
        server_time_over()
    elif case.window == "doubted":
        shift_create_times(boot_seconds=3600.0, wall_seconds=3600.0, rebooted=False)
    return made


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_the_next_list_decides_by_what_it_finds(server_account, caplog, case):
    made = left_by_a_create(server_account, case)
    listed_before = set(server_account.browser_resources.ids())

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        ran = run_cli("browser", "list")

    assert ran.exit_code == 0, ran.stdout
    said = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    left = set(server_account.browser_resources.ids())
    if case.outcome == "delete":
        [removed] = said
        assert f'Removed browser "{NAME}": its creation was interrupted' in removed
        [deleted] = listed_before - left
        assert deleted == made[-1]
    else:
        assert left == listed_before
        assert server_account.browser_resources.received("browser_delete") == []
        if case.outcome in ("wait", "drop"):
            assert said == []
        else:
            [line] = said
            assert case.outcome in line and all(m in line for m in made if m in left), line
    assert pending_create_names() == ([NAME] if case.stays else [])
