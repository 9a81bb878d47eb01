"""A listing that reads the server's browsers to its end and still does not hold the whole
account (more browsers than one listing reads, or pages that do not add up to the server's
count): `browser list` shows what it has, and says in one warning line that it is not whole."""

from __future__ import annotations

from support.console_script import run_console_script
from tide_loom_kernel.standin.server import Answer

IN_PART = (
    "WARNING tide_loom_cli.commands.fleet: Stealth browsers were brought up to date only in part: "
)


def warnings(outcome) -> list[str]:
    return [line for line in outcome.stderr.splitlines() if line.startswith("WARNING")]


def test_an_account_past_what_one_listing_reads(server_account):
    for number in range(10_001):
        server_account.browser_resources.add(name=f"b{number}")

    listed = run_console_script("browser", "list")

    assert listed.exit_code == 0, listed.stderr
    assert listed.answer["total"] == 10_000
    assert warnings(listed) == [
        IN_PART + "the account has more browsers than one listing reads (10000): the others "
        "are not listed here, and browsers deleted on the server may still be"
    ]


def test_pages_short_of_the_servers_count(server_account):
    item = {"browser_id": "br-1", "name": "one", "mode": "normal"}
    server_account.set_answer("browser_list", Answer.reply(200, {
        "success": True, "items": [item], "page": 1, "limit": 200, "total_count": 2,
        "total_pages": 1,
    }))  # fmt: skip

    listed = run_console_script("browser", "list")

    assert listed.exit_code == 0, listed.stderr
    assert [b["id"] for b in listed.answer["browsers"]] == ["br-1"]
    assert warnings(listed) == [
        IN_PART + "the server's browsers changed while they were read; run the command again"
    ]
