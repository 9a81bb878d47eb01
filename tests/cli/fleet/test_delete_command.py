"""`browser delete` through the command line against the stand-in server: each browser type,
the idle check, which server refusals clean the local record and which keep it, and the local
files it removes (never anything outside the managed profiles root)."""

from __future__ import annotations

import os
import shutil
import sqlite3
import subprocess
import threading
from dataclasses import replace
from types import SimpleNamespace

import pytest
import tide_loom_kernel
from support.command_line import CliOutcome, console_script, local_registry, run_cli
from support.console_script import run_console_script
from support.polling import wait_until
from support.processes import started_processes
from tide_loom_cli.browser_liveness import acquire_ops_lock_now, record_session_browser
from tide_loom_cli.browser_liveness.ops_lock import ops_lock_path
from tide_loom_cli.conf.paths import browser_profile_dir, registry_path
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.registry import compute_api_key_hash
from tide_loom_kernel.standin.server import Answer

from .conftest import API_KEY

LOGGER = "tide_loom_cli.commands.fleet"
HASH = compute_api_key_hash(API_KEY)


@pytest.fixture
def records(log_records):
    return log_records(LOGGER)


def legacy_record(browser_id):
    path = registry_path().parent / "browsers" / browser_id / "browser_record.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("{}")
    return path


def managed_profile(browser_id):
    profile = browser_profile_dir(browser_id)
    (profile / "Default").mkdir(parents=True)
    (profile / "Default" / "Cookies").write_text("cookies")
    return profile


@pytest.fixture
def stealth(fleet, server_account):
    """A stealth browser on the server and in the registry."""
    browser_id = server_account.browser_resources.add(name="s1")
    local_registry().create_browser(type=BrowserType.STEALTH, name="s1",
                                    remote_browser_id=browser_id, api_key_hash=HASH)  # fmt: skip
    return browser_id


def local_browser(browser_type):
    return local_registry().create_browser(type=browser_type, name=f"my {browser_type.value}").id


def delete(browser_id):
    return run_cli("browser", "delete", browser_id)


def deleted(outcome, browser_id, name):
    assert outcome.exit_code == 0, outcome.stdout
    assert outcome.answer == {"id": browser_id, "name": name}
    assert local_registry().get_browser(browser_id) is None


def kept(outcome, browser_id, error_name):
    assert outcome.exit_code == 1, outcome.stdout
    assert outcome.answer["error_name"] == error_name
    assert local_registry().get_browser(browser_id) is not None
    return outcome.answer


# --- each browser type ------------------------------------------------------------------------


def test_stealth_browser_goes_from_the_server_then_locally(stealth, server_account, records):
    legacy = legacy_record(stealth)
    deleted(delete(stealth), stealth, "s1")
    assert server_account.browser_resources.item(stealth) is None
    assert not legacy.exists() and not legacy.parent.exists()
    assert records() == []


def test_chrome_browser_takes_its_profile_directory_along(server_account):
    browser_id = local_browser(BrowserType.CHROME)
    profile, legacy = managed_profile(browser_id), legacy_record(browser_id)
    deleted(delete(browser_id), browser_id, "my chrome")
    assert not profile.exists() and not legacy.exists()
    assert server_account.browser_resources.received() == []


def test_chrome_browser_without_a_profile_directory_is_deleted(server_account):
    browser_id = local_browser(BrowserType.CHROME)
    deleted(delete(browser_id), browser_id, "my chrome")


def test_chrome_direct_browser_leaves_every_directory_alone(server_account):
    browser_id = local_browser(BrowserType.CHROME_DIRECT)
    untouched = managed_profile(browser_id)  # whatever lies there is not the browser's to remove
    deleted(delete(browser_id), browser_id, "my chrome-direct")
    assert (untouched / "Default" / "Cookies").read_text() == "cookies"
    assert server_account.browser_resources.received() == []


# --- refusals before any change ---------------------------------------------------------------


@pytest.mark.parametrize("browser_id", ["no-such-browser", "../x", "../profiles"])
def test_unknown_id_is_refused_and_nothing_is_touched(server_account, tide_loom_home, browser_id):
    outside = tide_loom_home / "x"
    outside.mkdir(parents=True)
    (outside / "keep.txt").write_text("keep")
    outcome = delete(browser_id)
    assert outcome.exit_code == 1
    assert outcome.answer["error"] == f'Browser "{browser_id}" not found.'
    assert outcome.answer["error_name"] == "REGISTRY_BROWSER_NOT_FOUND"
    assert (outside / "keep.txt").read_text() == "keep"
    assert server_account.browser_resources.received("browser_delete") == []


@pytest.mark.parametrize("browser_type", [BrowserType.STEALTH, BrowserType.CHROME])
def test_browser_in_use_is_refused(stealth, server_account, live_pid, browser_type):
    browser_id = stealth if browser_type == BrowserType.STEALTH else local_browser(browser_type)
    profile = browser_profile_dir(browser_id)
    if browser_type == BrowserType.CHROME:
        managed_profile(browser_id)
    record_session_browser("work", browser_id, pid=live_pid)
    answer = kept(delete(browser_id), browser_id, "REGISTRY_BROWSER_RUNNING")
    assert '"work"' in answer["error"]
    assert server_account.browser_resources.item(stealth) is not None
    assert browser_type != BrowserType.CHROME or profile.exists()


def test_stealth_without_api_key_is_the_auth_error(stealth, server_account, tide_loom_home):
    (tide_loom_home / "settings.json").unlink()
    kept(delete(stealth), stealth, "CLI_AUTH_REQUIRED")
    assert server_account.browser_resources.received("browser_delete") == []


# --- the server's answer ----------------------------------------------------------------------


def refusing(status, message):
    return Answer.reply(status, {"success": False, "error_message": message})


# The server's words for a browser it does not have; "{id}" stands for the browser's id.
GONE = [
    Answer.refuse(),  # HTTP 404: the kernel's not-found code
    Answer.reply(200, {"success": False, "error_code": 2005, "error_message": "gone"}),
    refusing(200, "Browser not found"),
    refusing(409, "Browser {id} does not exist"),
    refusing(200, "Browser not exist"),
    refusing(400, "browser_id {id} does not exist"),
    refusing(200, "{id} NOT FOUND"),
]


def delete_in_terminal(browser_id):
    return run_console_script("browser", "delete", browser_id)


def with_id(answer, browser_id):
    if not isinstance(answer.body, dict):
        return answer
    body = {key: value.replace("{id}", browser_id) if isinstance(value, str) else value
            for key, value in answer.body.items()}  # fmt: skip
    return replace(answer, body=body)


@pytest.mark.parametrize("answer", GONE)
def test_browser_already_gone_on_the_server_is_cleaned_locally(stealth, server_account, answer):
    server_account.set_answer("browser_delete", with_id(answer, stealth))
    outcome = delete_in_terminal(stealth)
    deleted(outcome, stealth, "s1")
    assert outcome.stderr.splitlines() == [
        f"WARNING {LOGGER}: Browser {stealth} not found on server, cleaning local record"
    ]


@pytest.mark.parametrize(
    "answer, error_name",
    [
        # "not exist" in a message about something else is no reason to drop the browser, even
        # where the kernel quotes the request's path, which holds the browser's id.
        (refusing(409, "Proxy session does not exist"), "SERVER_REQUEST_FAILED"),
        (refusing(200, "Proxy session does not exist"), "SERVER_REQUEST_FAILED"),
        (refusing(200, "{id}0 does not exist"), "SERVER_REQUEST_FAILED"),  # another browser
        (Answer.fail(500, "Snapshot does not exist yet, try later"), "SERVER_REQUEST_FAILED"),
        (refusing(200, "Browser is locked"), "SERVER_REQUEST_FAILED"),
        (Answer.fail(403, "Access to this resource does not exist for your key"),
         "SERVER_UNAUTHORIZED"),
        (Answer.drop(), "SERVER_UNREACHABLE"),
    ],
)  # fmt: skip
def test_any_other_refusal_fails_and_keeps_the_record(stealth, server_account, answer,
                                                      error_name):  # fmt: skip
    legacy = legacy_record(stealth)
    server_account.set_answer("browser_delete", with_id(answer, stealth))
    error = kept(delete_in_terminal(stealth), stealth, error_name)
    assert error["error_code"] == int(getattr(tide_loom_kernel.domain.error_codes.ErrorCode,
                                              error_name))  # fmt: skip
    assert legacy.exists()


def manager_answering(monkeypatch, result=None, error=None):
    async def delete_browser(self, browser_id):
        if error is not None:
            raise error
        return result

    monkeypatch.setattr(tide_loom_kernel.BrowserManager, "delete_browser", delete_browser)


@pytest.mark.parametrize(
    "result, error, message",
    [
        (SimpleNamespace(success=False, error=None), None, "Unknown kernel error"),
        (None, RuntimeError("transport broke"), "Failed to delete from kernel: transport broke"),
    ],
)  # fmt: skip
def test_kernel_failures_are_bridge_errors(stealth, monkeypatch, result, error, message):
    manager_answering(monkeypatch, result, error)
    answer = kept(delete(stealth), stealth, "REGISTRY_KERNEL_BRIDGE_FAILED")
    assert answer["error"] == message


def test_a_refusal_code_the_kernel_lacks_keeps_the_servers_words(stealth, monkeypatch):
    odd = SimpleNamespace(error_code=9999, name="ODD", message="odd")
    manager_answering(monkeypatch, SimpleNamespace(success=False, error=odd))
    answer = kept(delete(stealth), stealth, "ODD")
    assert (answer["error"], answer["error_code"]) == ("odd", 5005)


# --- nothing outside the profiles root --------------------------------------------------------


def test_link_planted_as_profile_directory_is_left_with_its_target(server_account, tmp_path,
                                                                   records):  # fmt: skip
    browser_id = local_browser(BrowserType.CHROME)
    elsewhere = tmp_path / "precious"
    elsewhere.mkdir()
    (elsewhere / "data.txt").write_text("keep")
    link = browser_profile_dir(browser_id)
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(elsewhere, target_is_directory=True)
    deleted(delete(browser_id), browser_id, "my chrome")
    assert (elsewhere / "data.txt").read_text() == "keep"
    assert link.is_symlink()
    [warning] = records()
    assert warning.levelname == "WARNING"
    assert f"{link} is a symbolic link or not a folder" in warning.getMessage()


@pytest.mark.parametrize("mode, followed", [(0o700, True), (0o770, False)], ids=["own", "shared"])
def test_a_profiles_folder_that_is_a_link_is_removed_through_only_when_others_cannot_write_there(
    server_account, tide_loom_home, tmp_path, records, mode, followed
):
    moved = tmp_path / "elsewhere" / "profiles"
    moved.mkdir(parents=True)
    moved.chmod(mode)
    (tide_loom_home / "profiles").symlink_to(moved, target_is_directory=True)
    browser_id = local_browser(BrowserType.CHROME)
    managed_profile(browser_id)
    deleted(delete(browser_id), browser_id, "my chrome")
    if followed:
        assert not (moved / browser_id).exists()
        assert records() == []
        return
    assert (moved / browser_id / "Default" / "Cookies").read_text() == "cookies"
    [warning] = records()
    assert warning.levelname == "WARNING"
    assert f"{tide_loom_home / 'profiles'} is a symbolic link or not a folder" in (
        warning.getMessage()
    )


def test_record_whose_id_is_not_a_plain_name_removes_no_file(server_account, tide_loom_home,
                                                             records):  # fmt: skip
    local_registry().list_browsers()  # the file exists
    connection = sqlite3.connect(registry_path())
    with connection:  # written behind the registry's back, as a damaged file could hold it
        connection.execute(
            "INSERT INTO browsers (id, name, type, source, created_at_ms, updated_at_ms) "
            "VALUES ('../x', 'planted', 'chrome', 'local', 1, 1)"
        )
    connection.close()
    outside = tide_loom_home / "x"
    outside.mkdir()
    (outside / "browser_record.json").write_text("{}")
    deleted(delete("../x"), "../x", "planted")
    assert (outside / "browser_record.json").exists()
    [warning] = records()
    assert (
        warning.getMessage()
        == "Browser id '../x' is not a plain name; no local files were removed for it"
    )


# --- two deletes at once --------------------------------------------------------------------


def test_the_second_of_two_deletes_at_once_is_told_a_delete_holds_it(stealth, server_account):
    server_account.set_answer("browser_delete", Answer.hang(), times=1)
    with started_processes() as started:
        first = subprocess.Popen(
            [str(console_script()), "browser", "delete", stealth],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ),
        )  # fmt: skip
        started.append(first)
        # Its server call waits for an answer, under the browser's operations lock.
        wait_until(lambda: server_account.browser_resources.received("browser_delete"))
        second = delete_in_terminal(stealth)
    answer = kept(second, stealth, "REGISTRY_BROWSER_RUNNING")
    assert answer["error"] == (
        f'Browser "{stealth}" is busy: another tide-loom command is working on it (process '
        f"{first.pid}, deleting it). Run the command again when that one has finished."
    )
    assert answer["error_data"] == {"retryable": True, "next_action": "retry"}
    assert len(server_account.browser_resources.received("browser_delete")) == 1


def test_a_stored_id_too_long_for_a_file_name_is_still_deleted(fleet, server_account):
    long_id = "x" * 5000  # stored by a sync that let it in
    server_account.browser_resources.add(name="long", browser_id=long_id)
    local_registry().create_browser(type=BrowserType.STEALTH, name="long",
                                    remote_browser_id=long_id, api_key_hash=HASH)  # fmt: skip
    outcome = delete_in_terminal(long_id)
    deleted(outcome, long_id, "long")
    assert server_account.browser_resources.item(long_id) is None
    assert "Remove that file" not in outcome.stderr


def start_delete(started, log, browser_id, *options):
    """The delete as its own process, its standard error written to ``log``."""
    with log.open("wb") as stderr:
        process = subprocess.Popen(
            [str(console_script()), *options, "browser", "delete", browser_id],
            stdout=subprocess.PIPE, stderr=stderr, env=dict(os.environ),
        )  # fmt: skip
    started.append(process)
    return process


def finished(process, log):
    stdout, _ = process.communicate(timeout=120)
    return CliOutcome(process.returncode, stdout.decode(), log.read_text())


def test_a_browser_dropped_while_its_delete_waits_for_the_server_is_deleted(
    stealth, server_account, tmp_path
):
    profile = managed_profile(stealth)
    release = threading.Event()
    # The server has deleted the browser; its answer saying so is on its way.
    answer = Answer.reply(200, {"success": True, "browser_id": stealth, "request_id": "req-1"})
    server_account.set_answer("browser_delete", Answer.held(release, then=answer), times=1)
    with started_processes() as started:
        log = tmp_path / "delete.stderr"
        deleting = start_delete(started, log, stealth)
        wait_until(lambda: server_account.browser_resources.received("browser_delete"))
        server_account.browser_resources.remove(stealth)
        # A list's sync leaves a browser its delete works on; a client that takes no lock (a
        # host without the operations lock) drops it, files first, as a sync does.
        assert run_console_script("browser", "list").exit_code == 0
        assert local_registry().get_browser(stealth) is not None
        shutil.rmtree(profile)
        local_registry().delete_browser(stealth)
        release.set()
        outcome = finished(deleting, log)
    deleted(outcome, stealth, "s1")
    assert outcome.stderr == ""
    assert not profile.exists()
    assert not ops_lock_path(stealth).exists()


# Loaded by the delete's interpreter before the command: the profile's file is gone just before
# the delete unlinks it, as when a list's sync drops the browser and its files at that moment.
REMOVED_MEANWHILE = """
import os

_unlink = os.unlink

def _unlink_after_another(path, *args, dir_fd=None, **kwargs):
    if path == "Cookies" and dir_fd is not None:
        _unlink(path, dir_fd=dir_fd)
    return _unlink(path, *args, dir_fd=dir_fd, **kwargs)

os.unlink = _unlink_after_another
os.supports_dir_fd.add(_unlink_after_another)  # still the one rmtree removes below a folder by
"""


def test_a_profile_another_command_removes_meanwhile_is_no_warning(server_account, tmp_path):
    browser_id = local_browser(BrowserType.CHROME)
    profile = managed_profile(browser_id)
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(REMOVED_MEANWHILE)
    search_path = os.pathsep.join([str(site), *filter(None, [os.environ.get("PYTHONPATH")])])
    outcome = run_console_script("browser", "delete", browser_id, env={"PYTHONPATH": search_path})
    deleted(outcome, browser_id, "my chrome")
    assert outcome.stderr == ""
    assert not profile.exists()


needs_mounts = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None,
    reason="a lock file that cannot be unlinked needs a mount: root and unshare",
)
# Mounts a file over the lock file in a mount namespace of the command's own (unlinking a mount
# point fails even for root), then runs the command.
_MOUNTED_OVER = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'


@needs_mounts
def test_a_lock_file_that_cannot_be_removed_is_one_warning(server_account, tmp_path):
    browser_id = local_browser(BrowserType.CHROME)
    lock_file = ops_lock_path(browser_id)
    lock_file.parent.mkdir(parents=True, exist_ok=True)
    lock_file.write_bytes(b"")
    mounted = tmp_path / "mounted-lock"
    mounted.write_bytes(b"")
    ran = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c", _MOUNTED_OVER, "sh",
         str(mounted), str(lock_file), str(console_script()), "browser", "delete", browser_id],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    outcome = CliOutcome(ran.returncode, ran.stdout, ran.stderr)
    deleted(outcome, browser_id, "my chrome")
    [warning] = outcome.stderr.splitlines()
    assert warning.startswith(
        f"WARNING {LOGGER}: Browser {browser_id} was deleted, but its lock files could not be "
        "removed: "
    ), warning
    assert "busy" in warning


def test_a_delete_waits_for_a_sweep_that_holds_the_browser_for_a_moment(stealth, tmp_path):
    log = tmp_path / "delete.stderr"
    waiting = f"Waiting for another command working on browser {stealth}"
    with started_processes() as started:
        with acquire_ops_lock_now(stealth, doing="sweeping its folder"):
            deleting = start_delete(started, log, stealth, "--verbose")
            wait_until(lambda: waiting in log.read_text() or deleting.poll() is not None)
        outcome = finished(deleting, log)
    deleted(outcome, stealth, "s1")
