"""`--format table` as a person reads it in an 80-column terminal: `browser list` shows the
columns a browser is picked by, with readable times and long text cut, while the JSON output
keeps every field as it was; no name, local or synced from the server, can send control
characters to the terminal, in a result or in an error."""

from __future__ import annotations

import json
import re
import unicodedata
from datetime import UTC, datetime

import pytest
from support.console_script import run_console_script
from support.listed_browser import LISTED_FIELDS

IN_UTC = {"TZ": "UTC"}
LONG_DESC = "Everyday shopping with the family account, " * 4
HOSTILE = "\x1b[2J\x1b]0;owned\x07evil\rname\u202egpj.exe\x9b31m"


def table(*args: str, columns: int = 80):
    outcome = run_console_script("--format", "table", *args, columns=columns, env=IN_UTC)
    assert "Traceback" not in outcome.stderr
    return outcome


def json_answer(*args: str):
    outcome = run_console_script(*args, env=IN_UTC)
    assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
    return outcome.answer


def terminal_safe(text: str) -> bool:
    """No character that a terminal takes as a command or as a change of direction."""
    return not any(
        unicodedata.category(c) == "Cc" and c != "\n" or c in "\u202a\u202b\u202d\u202e"
        for c in text
    )


def create(name: str, desc: str = "", browser_type: str = "chrome") -> str:
    return json_answer("browser", "create", "--type", browser_type, "--name", name,
                       "--desc", desc)["id"]  # fmt: skip


def readable(ms: int) -> str:
    return datetime.fromtimestamp(ms / 1000, UTC).strftime("%Y-%m-%d %H:%M")


def test_browser_list_fits_80_columns_and_json_keeps_every_field(fleet):
    shop = create("Family shopping with a rather long name", LONG_DESC)
    mine = create("mine", browser_type="chrome-direct")
    listing = json_answer("browser", "list")
    assert listing["total"] == 2
    first = listing["browsers"][0]
    assert list(first) == list(LISTED_FIELDS)
    assert (first["desc"], type(first["updated_at_ms"])) == (LONG_DESC, int)

    outcome = table("browser", "list")
    assert outcome.exit_code == 0, outcome.stderr
    lines = outcome.stdout.splitlines()
    assert all(len(line) <= 80 for line in lines), outcome.stdout
    assert lines[:2] == ["total: 2", ""]
    header, *rows = lines[2:]
    assert header.split() == ["ID", "NAME", "TYPE", "STATE", "UPDATED", "DESC"]
    assert [row.split()[0] for row in rows] == [shop, mine]  # ids are never cut
    assert readable(first["updated_at_ms"]) in rows[0]
    assert "Everyday" in rows[0] and rows[0].endswith("…")
    assert "chrome-direct" in rows[1]


def test_a_wide_terminal_shows_long_text_whole(fleet):
    create("shop", LONG_DESC.strip())
    outcome = table("browser", "list", columns=300)
    assert LONG_DESC.strip() in outcome.stdout


def test_control_characters_in_names_are_shown_escaped(fleet):
    browser_id = create(HOSTILE, "line one\nline two")
    listed = table("browser", "list", columns=200)
    assert terminal_safe(listed.stdout), listed.stdout
    assert "\\x1b[2J\\x1b]0;owned\\x07evil\\rname\\u202egpj.exe\\x9b31m" in listed.stdout
    assert "line one\\nline two" in listed.stdout

    created = table("browser", "create", "--type", "chrome", "--name", f"{HOSTILE} 2",
                    "--desc", "x")  # fmt: skip
    assert created.exit_code == 0 and terminal_safe(created.stdout), created.stdout

    refused = table("browser", "update", browser_id, "--name", f"{HOSTILE} 2")
    assert refused.exit_code == 1
    assert refused.stdout == "" and terminal_safe(refused.stderr), refused.stderr
    assert "\\x1b[2J" in refused.stderr


def test_names_synced_from_the_server_are_shown_escaped(fleet, server_account):
    server_account.browser_resources.add(name=HOSTILE)
    listed = table("browser", "list", columns=200)
    assert listed.exit_code == 0, listed.stderr
    assert terminal_safe(listed.stdout), listed.stdout
    assert "\\x1b[2J\\x1b]0;owned\\x07evil\\rname" in listed.stdout


@pytest.mark.parametrize(
    "mistake, error_name",
    [
        (["browser", "delete", "no-such-browser"], "REGISTRY_BROWSER_NOT_FOUND"),
        (["browser", "update", "no-such-browser", "--name", "x"], "REGISTRY_BROWSER_NOT_FOUND"),
        (["browser", "create", "--type", "chrome", "--name", "taken", "--desc", ""],
         "REGISTRY_DUPLICATE_BROWSER_NAME"),
        (["browser", "create", "--type", "chrome", "--name", " ", "--desc", ""],
         "REGISTRY_INVALID_PARAM"),
    ],
)  # fmt: skip
def test_a_mistake_is_one_clear_line_in_a_table_and_one_document_in_json(fleet, mistake,
                                                                         error_name):  # fmt: skip
    create("taken")
    shown = table(*mistake)
    assert (shown.exit_code, shown.stdout) == (1, "")
    [line] = shown.stderr.splitlines()
    assert re.fullmatch(rf"Error: \S.* \[{error_name}\]", line), line
    answered = run_console_script(*mistake)
    assert answered.exit_code == 1
    assert json.loads(answered.stdout)["error_name"] == error_name
    assert line == f"Error: {json.loads(answered.stdout)['error']} [{error_name}]"


def test_the_newcomers_path_reads_clearly_in_a_table(fleet):
    created = table("browser", "create", "--type", "chrome", "--name", "work", "--desc",
                    "for work")  # fmt: skip
    assert created.exit_code == 0, created.stderr
    fields = dict(line.split(": ", 1) for line in created.stdout.splitlines())
    assert (fields["name"], fields["type"], fields["desc"]) == ("work", "chrome", "for work")
    browser_id = fields["id"]
    updated = table("browser", "update", browser_id, "--name", "office")
    assert updated.exit_code == 0 and f"id: {browser_id}" in updated.stdout, updated.stderr
    listed = table("browser", "list")
    assert listed.stdout.splitlines()[3].split()[:4] == [browser_id, "office", "chrome",
                                                         "stopped"]  # fmt: skip
    deleted = table("browser", "delete", browser_id)
    assert deleted.exit_code == 0 and "name: office" in deleted.stdout, deleted.stderr
    assert table("browser", "list").stdout.splitlines() == ["total: 0", "", "(none)"]
