"""A server browser whose values the local registry cannot hold (valid JSON from the server: a
name with a lone surrogate, a number beyond 64 bits) is left out of `browser list` with one
warning naming its id; every other server browser is still synced and listed."""

from __future__ import annotations

import pytest
from support.command_line import local_registry
from support.console_script import run_console_script
from tide_loom_cli.enums import ProxyType

from .create_helpers import all_records

ODD_FIELDS = {
    "name with a lone surrogate": {"name": "caf\udce9"},
    "description with a lone surrogate": {"description": "\ud800 broken"},
    "static proxy id beyond 64 bits": {"proxy_type": int(ProxyType.STATIC),
                                       "static_proxy_id": 2**70},
    "proxy type beyond 64 bits": {"proxy_type": 2**64},
}  # fmt: skip


@pytest.mark.parametrize("registry_exists", [False, True], ids=["first run", "later run"])
def test_what_the_registry_cannot_hold_is_left_out_with_one_warning(
    fleet, server_account, registry_exists
):
    if registry_exists:
        local_registry().list_browsers()  # the file is there: no first-run seeding
    resources = server_account.browser_resources
    before = resources.add(name="before")
    odd = {
        resources.add(**{"name": label, **fields}): label for label, fields in ODD_FIELDS.items()
    }
    after = resources.add(name="after")

    outcome = run_console_script("browser", "list")

    assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
    assert sorted(b["id"] for b in outcome.answer["browsers"]) == sorted([before, after])
    assert "Traceback" not in outcome.stderr
    warnings = outcome.stderr.splitlines()
    assert len(warnings) == len(odd), outcome.stderr
    for browser_id in odd:
        [warning] = [line for line in warnings if f"'{browser_id}'" in line]
        assert warning.startswith("WARNING ") and "was not synced" in warning


def test_a_refused_change_keeps_the_record_and_the_next_browser_is_synced(fleet, server_account):
    resources = server_account.browser_resources
    odd = resources.add(name="odd")
    later = resources.add(name="later", description="old")
    assert run_console_script("browser", "list").exit_code == 0
    for browser_id, fields in ((odd, {"name": "caf\udce9"}), (later, {"description": "new"})):
        resources.add(**(resources.listed(browser_id) | fields))

    outcome = run_console_script("browser", "list")

    assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
    shown = {b["id"]: b for b in outcome.answer["browsers"]}
    assert (shown[odd]["name"], shown[later]["desc"]) == ("odd", "new")
    assert f"'{odd}' was not synced" in outcome.stderr


# Server ids that cannot name a local file: its profile, lock and legacy record are named by it.
ODD_IDS = {
    "a line break": "br-1\nWARNING forged line",
    "a tab": "br\t2",
    "an escape": "br-\x1b[31m3",
    "over 255 bytes": "b" * 256,
    "over 255 bytes in UTF-8": "é" * 128,
    "5,000 characters": "x" * 5000,
}


@pytest.mark.parametrize("registry_exists", [False, True], ids=["first run", "later run"])
def test_an_id_that_cannot_name_a_file_is_left_out_with_one_warning(
    fleet, server_account, registry_exists
):
    if registry_exists:
        local_registry().list_browsers()  # the file is there: no first-run seeding
    resources = server_account.browser_resources
    plain = resources.add(name="plain")
    for label, odd_id in ODD_IDS.items():
        resources.add(name=label, browser_id=odd_id)

    outcome = run_console_script("browser", "list")

    assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
    assert [b["id"] for b in outcome.answer["browsers"]] == [plain]
    assert [b.id for b in all_records()] == [plain]
    warnings = outcome.stderr.splitlines()
    assert len(warnings) == len(ODD_IDS), outcome.stderr
    for odd_id in ODD_IDS.values():
        shown = repr(odd_id[:64])
        [warning] = [line for line in warnings if f"browser {shown}" in line]
        assert warning.startswith("WARNING ") and "was not synced" in warning
        assert len(warning) < 400
