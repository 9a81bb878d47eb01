"""`browser create --source-profile` through the command line: the new browser seeded from a
local Chrome profile, and every failed import undoing the whole create (record, managed profile
directory, server browser) before its error reaches the user."""

from __future__ import annotations

import shutil
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest
from support.chrome_layout import BROWSER_COOKIES
from support.command_line import run_cli
from support.console_script import run_console_script
from tide_loom_cli.profile import transfer
from tide_loom_cli.profile.sources import browser_profile_path
from tide_loom_cli.registry import Registry, RegistryProfileImportFailedError

from .create_helpers import all_records as records
from .create_helpers import fail_key_gate_after, profile_dirs

LOGGER = "tide_loom_cli.commands.fleet"
ORIGINS = ["https://shop.example", "https://mail.example"]


@pytest.fixture
def registry(fleet):
    return fleet._get_registry()


@pytest.fixture
def local_profile(chrome_home, registry):
    """A local Chrome profile with three cookies and two local-storage origins; its id."""
    path = chrome_home.add_profile(
        "Default", name="Personal", cookies=[("shop.example", "sid"), ("shop.example", "cart"),
                                             ("mail.example", "id")], origins=ORIGINS,
    )  # fmt: skip
    chrome_home.add_profile("Profile 1", name="Work")
    return registry.upsert_profile(path=path, browser_name="Chrome")["id"]


def create(type, source_profile, name="seeded"):
    return run_cli("browser", "create", "--type", type, "--name", name, "--desc", "",
                   "--source-profile", source_profile)  # fmt: skip


def nothing_left(server=None):
    assert records() == []
    assert profile_dirs() == []
    if server is not None:
        assert server.browser_resources.ids() == []


@pytest.mark.parametrize("type", ["chrome", "stealth"])
def test_a_successful_import_is_counted(server_account, local_profile, type):
    ran = create(type, local_profile)
    assert ran.exit_code == 0, ran.stdout
    answer = ran.answer
    assert (answer["imported_cookies"], answer["imported_ls_domains"]) == (3, 2)
    assert answer["import_warnings"] is None
    [record] = records()
    assert record.source_profile == local_profile
    assert len(profile_dirs()) == 1
    assert (browser_profile_path(record.id, type) / BROWSER_COOKIES).is_file()


def test_an_empty_source_profile_is_stored_but_not_imported(server_account):
    ran = create("chrome", "")
    assert ran.exit_code == 0, ran.stdout
    assert ran.answer["imported_cookies"] is None
    [record] = records()
    assert record.source_profile == ""


@pytest.mark.parametrize("type", ["chrome", "chrome-direct", "stealth"])
def test_an_unknown_profile_undoes_the_create(server_account, type):
    ran = create(type, "local_nope")
    assert ran.exit_code == 1
    assert ran.answer["error"] == 'Source profile "local_nope" not found.'
    assert ran.answer["error_code"] == 7009
    nothing_left(server_account)
    deletes = server_account.browser_resources.received("browser_delete")
    assert len(deletes) == (1 if type == "stealth" else 0)


@pytest.fixture
def failing_transfer(monkeypatch):
    """The transfer starts writing the target's profile, then fails with an OSError."""

    def execute_transfer(*, source_profile, target_browser_id, target_type, target_profile_dir):
        if target_profile_dir is not None:
            (Path(target_profile_dir) / "Network").mkdir(parents=True)
        raise OSError("No space left on device")

    monkeypatch.setattr(transfer, "execute_transfer", execute_transfer)


@pytest.mark.parametrize("type", ["chrome", "stealth"])
def test_another_failure_is_reported_as_a_failed_import(server_account, local_profile,
                                                        failing_transfer, type):  # fmt: skip
    ran = create(type, local_profile)
    assert ran.exit_code == 1
    assert ran.answer["error_code"] == 7008
    assert ran.answer["error"].startswith(f'Failed to import source profile "{local_profile}" '
                                          'into new browser "')  # fmt: skip
    assert ran.answer["error"].endswith('": No space left on device')
    nothing_left(server_account)


def test_the_failed_imports_cause_is_the_caught_error(fleet, server_account, local_profile,
                                                      failing_transfer, monkeypatch):  # fmt: skip
    monkeypatch.setattr(fleet, "_run_and_output", lambda ctx, action, fn: fn())
    with pytest.raises(RegistryProfileImportFailedError) as raised:
        fleet.browser_create(None, "chrome", "seeded", "", local_profile, None, None, None, None,
                             False)  # fmt: skip
    assert isinstance(raised.value.__cause__, OSError)


def test_a_failed_record_delete_still_removes_the_rest(server_account, local_profile,
                                                       failing_transfer, monkeypatch,
                                                       log_records):  # fmt: skip
    def refuse(self, browser_id):
        raise PermissionError("registry is read-only")

    monkeypatch.setattr(Registry, "delete_browser", refuse)
    logs = log_records(LOGGER)
    ran = create("stealth", local_profile)
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7008)
    [record] = records()
    assert server_account.browser_resources.ids() == []
    # The record stays, marked, for the next command: one warning says so.
    [warning] = [r for r in logs() if r.levelname == "WARNING"]
    assert warning.msg.startswith(
        "Failed to roll back browser %s after source profile import failure; browser %s stays "
        "recorded as unfinished"
    )
    assert warning.args == (record.id, record.id, "registry is read-only")
    assert warning.exc_info is None


def test_a_failed_directory_removal_leaves_the_import_failure_in_view(
    server_account, local_profile, failing_transfer, monkeypatch, log_records
):
    def refuse(path, ignore_errors=False):
        raise OSError("device busy")

    monkeypatch.setattr(shutil, "rmtree", refuse)
    logs = log_records(LOGGER)
    ran = create("chrome", local_profile)
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7008)
    assert ran.answer["error"].endswith(": No space left on device")
    assert records() == []
    [warning] = [r for r in logs() if r.levelname == "WARNING"]
    assert warning.msg.startswith("Failed to remove the profile directory of browser %s")


def test_a_failed_server_delete_keeps_the_record_with_a_warning(
    fleet, server_account, monkeypatch, log_records
):
    fail_key_gate_after(fleet, monkeypatch, passing_calls=1)
    logs = log_records(LOGGER)
    ran = create("stealth", "local_nope")
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7009)
    [left_behind] = server_account.browser_resources.ids()
    assert [r.id for r in records()] == [left_behind]
    [warning] = [r for r in logs() if r.levelname == "WARNING"]
    assert warning.msg.startswith(
        "Failed to roll back kernel browser %s after source profile import failure; browser %s "
    )
    assert warning.args == (left_behind, left_behind, "settings vanished")


# --- the Chrome lock check (Windows) ----------------------------------------------------------


@pytest.fixture
def on_windows(fleet, monkeypatch):
    monkeypatch.setattr(fleet, "sys", SimpleNamespace(platform="win32", argv=sys.argv))


SOURCE_PATH_PART = " Source profile path: {path}."


@pytest.mark.parametrize(
    "active, message",
    [
        (["Default", "Profile 1"],
         "Other Chrome profiles are running in the same User Data directory. Close the other "
         "active Chrome profile windows/processes before importing." + SOURCE_PATH_PART +
         " Detected active profiles: Default, Profile 1. Conflicting profile paths: {other}."),
        (["Default"],
         "Chrome is running for this User Data directory, but the active profile could not be "
         "determined. Close Chrome windows/processes using this User Data directory before "
         "importing." + SOURCE_PATH_PART + " Detected active profiles: Default."),
        ([],
         "Chrome is running for this User Data directory, but the active profile could not be "
         "determined. Close Chrome windows/processes using this User Data directory before "
         "importing." + SOURCE_PATH_PART),
    ],
)  # fmt: skip
def test_a_running_chrome_refuses_the_import(server_account, chrome_home, local_profile,
                                             on_windows, live_pid, active, message):  # fmt: skip
    chrome_home.mark_running(live_pid, active=active)
    ran = create("stealth", local_profile)
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7003)
    root = chrome_home.user_data_dir()
    assert ran.answer["error"] == message.format(path=root / "Default", other=root / "Profile 1")
    nothing_left(server_account)


def test_a_chrome_direct_source_is_left_to_the_transfer(server_account, chrome_home, registry,
                                                        local_profile, on_windows,
                                                        live_pid):  # fmt: skip
    direct = registry.create_browser(type="chrome-direct", name="direct",
                                     source_profile=local_profile)  # fmt: skip
    chrome_home.mark_running(live_pid, active=["Default", "Profile 1"])
    ran = create("chrome", f"browser:{direct.id}")
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7003)
    assert ran.answer["error"].startswith("Chrome is running with the source profile")
    assert [r.id for r in records()] == [direct.id]


def test_without_a_running_chrome_the_import_goes_ahead(server_account, local_profile,
                                                        on_windows):  # fmt: skip
    ran = create("chrome", local_profile)
    assert ran.exit_code == 0, ran.stdout
    assert ran.answer["imported_cookies"] == 3


@pytest.mark.parametrize("type", ["chrome", "stealth"])
def test_a_profiles_link_others_may_write_to_is_refused_before_anything_is_made(
    server_account, local_profile, tide_loom_home, tmp_path, type
):
    shared = tmp_path / "shared"
    shared.mkdir(0o770)
    shared.chmod(0o770)  # the group may swap what lies in it
    (tide_loom_home / "profiles").symlink_to(shared, target_is_directory=True)

    ran = run_console_script("browser", "create", "--type", type, "--name", "seeded", "--desc",
                             "", "--source-profile", local_profile)  # fmt: skip

    assert ran.exit_code == 1, ran.stdout + ran.stderr
    assert ran.answer["error_code"] == 7008
    assert ran.answer["error"].startswith(f"{tide_loom_home / 'profiles'} is a symbolic link to")
    assert ran.stderr == ""
    assert server_account.browser_resources.received("browser_create") == []
    assert records() == [] and list(shared.iterdir()) == []
