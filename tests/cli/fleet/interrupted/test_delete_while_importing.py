"""`browser delete` of a browser that a create or an import is still filling is refused as busy,
so no import writes a profile whose browser is gone; and a listing that finds the server deleted
such a browser leaves it to that command, then removes it with what the command copied in."""

from __future__ import annotations

import pytest
from support.console_script import run_console_script
from support.processes import started_processes

from ..create_helpers import all_records
from ..import_setup import browser, cookies_in
from .killed_create import (
    caught_copying,
    cookies_held_by_another_program,
    copying,
    finished,
    import_leftovers,
    start_import,
    stopped,
    wait_until,
)


def refused_as_busy(ran) -> None:
    assert ran.exit_code == 1, ran.stdout + ran.stderr
    assert ran.answer["error_name"] == "REGISTRY_BROWSER_RUNNING"
    assert "busy" in ran.answer["error"]


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
def test_a_browser_being_created_is_not_deleted(server_account, source_profile, create_process,
                                                browser_type):  # fmt: skip
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        process = create_process(browser_type, profile_id)
        record = caught_copying(process, browser_type)
        with stopped(process.pid):
            refused_as_busy(run_console_script("browser", "delete", record.id))
    created = finished(process)
    assert created.exit_code == 0, created.stderr
    assert [b.id for b in all_records()] == [record.id]
    assert cookies_in(import_leftovers(record.id, browser_type)[0]) == [("shop.example", "sid")]


def test_a_browser_being_imported_into_is_not_deleted(server_account, source_profile):
    path, profile_id = source_profile
    target = browser("chrome", "target")
    with started_processes() as started:
        with cookies_held_by_another_program(path):
            process = start_import(started, target, profile_id)
            wait_until(lambda: copying(target, "chrome"), process)
            with stopped(process.pid):
                refused_as_busy(run_console_script("browser", "delete", target))
        imported = finished(process)
    assert imported.exit_code == 0, imported.stdout
    assert [b.id for b in all_records()] == [target]
    assert cookies_in(import_leftovers(target, "chrome")[0]) == [("shop.example", "sid")]


def listed_total() -> int:
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stdout + listed.stderr
    return listed.answer["total"]


def test_a_create_whose_server_browser_is_deleted_meanwhile_is_synced_away_once_done(
    server_account, source_profile, create_process
):
    path, profile_id = source_profile
    with cookies_held_by_another_program(path):
        process = create_process("stealth", profile_id)
        record = caught_copying(process, "stealth")
        with stopped(process.pid):
            # Deleted on the server by another client: a listing here leaves it to the create.
            server_account.browser_resources.remove(record.id)
            assert listed_total() == 1
    created = finished(process)
    assert created.exit_code == 0, created.stdout
    assert listed_total() == 0
    assert all_records() == []
    assert import_leftovers(record.id, "stealth") == []


def test_an_import_whose_server_browser_is_deleted_meanwhile_is_synced_away_once_done(
    server_account, source_profile
):
    path, profile_id = source_profile
    target = run_console_script("browser", "create", "--type", "stealth", "--name", "target",
                                "--desc", "").answer["id"]  # fmt: skip
    with started_processes() as started:
        with cookies_held_by_another_program(path):
            process = start_import(started, target, profile_id)
            wait_until(lambda: copying(target, "stealth"), process)
            with stopped(process.pid):
                # Deleted on the server by another client: a listing here leaves it to the
                # import.
                server_account.browser_resources.remove(target)
                assert listed_total() == 1
        imported = finished(process)
    assert imported.exit_code == 0, imported.stdout
    assert listed_total() == 0
    assert import_leftovers(target, "stealth") == []
