"""A stealth browser's profile lives in one folder: what `browser import-profile` copies in is what
the browser the session server starts runs with, an import from a browser that has run reads
that folder, and `browser delete` leaves no folder of the browser anywhere under the root. A
private browser's folder belongs to its run: it goes when the run ends, and the next run starts
empty."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import threading
from pathlib import Path

import pytest
from support.chrome_layout import BROWSER_COOKIES
from support.command_line import console_script
from support.console_script import run_console_script
from support.polling import wait_until
from support.sessions import kill_servers_of
from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock
from tide_loom_cli.command_daemon.session.state_store import (
    BrowserRuntimeRecord,
    runtime_id_for,
    save_browser_runtime_record,
)
from tide_loom_cli.profile.browser_folders import MARK
from tide_loom_cli.session.launcher import stop_browser_server
from tide_loom_cli.session.paths import session_paths
from tide_loom_kernel.infrastructure.api.kernel_api import CLOSE_PROXY_SESSION_PATH
from tide_loom_kernel.standin.server import Answer

from .session_commands import CONSOLE_SESSION, URL

SESSION = CONSOLE_SESSION


@pytest.fixture
def chrome_profile_id(chrome_home, account):
    """The profile id `browser list-profiles` gives a Chrome profile holding one cookie."""
    chrome_home.add_profile("Default", name="Personal", cookies=[("shop.example", "sid")])
    listed = run(["browser", "list-profiles"])
    [local] = listed["local_profiles"]
    return local["profile_id"]


def waits_for_the_lock(browser_id: str) -> bool:
    """Whether the session's server has said it waits for another command working on the
    browser (its operations lock)."""
    log = session_paths(SESSION).log
    waiting = f"Waiting for another command working on browser {browser_id}"
    return log.exists() and waiting in log.read_text(errors="replace")


def run(args: list[str]) -> dict:
    ran = run_console_script(*args)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return json.loads(ran.stdout)


def create(name: str, *options: str) -> str:
    return run(["browser", "create", "--type", "stealth", "--name", name, "--desc", "", *options])[
        "id"
    ]


def open_in_session(browser_id: str) -> dict:
    return run(["--session", SESSION, "browser", "open", browser_id, URL])


def user_data_dir(pid: int) -> Path:
    """The profile folder the running browser was started with."""
    argv = Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")
    [folder] = [arg.partition("=")[2] for arg in argv if arg.startswith("--user-data-dir=")]
    return Path(folder)


def folders_named(root: Path, *names: str) -> list[Path]:
    return [
        Path(top) / folder
        for top, folders, _ in os.walk(root)
        for folder in folders
        if any(name in folder for name in names)
    ]


def test_an_imported_cookie_is_in_the_folder_the_browser_runs_from_and_goes_with_the_delete(
    console_sessions, chrome_profile_id, tide_loom_home
):
    browser_id = create("shop")
    imported = run(["browser", "import-profile", browser_id, chrome_profile_id])
    assert imported["cookies_count"] == 1

    opened = open_in_session(browser_id)
    profile = user_data_dir(opened["browser_pid"])
    assert (profile / BROWSER_COOKIES).is_file()
    listed = run(["browser", "list-profiles"])
    [managed] = [
        p for p in listed["managed_profiles"] if p["profile_id"] == f"browser:{browser_id}"
    ]
    assert Path(managed["path"]) == profile

    # A browser that has run is a source like any other.
    other = create("copy")
    asyncio.run(stop_browser_server(SESSION))
    copied = run(["browser", "import-profile", other, f"browser:{browser_id}"])
    assert copied["cookies_count"] == 1

    run(["browser", "delete", browser_id])
    runtime_id = runtime_id_for(opened["browser_key"])
    assert folders_named(tide_loom_home, browser_id, runtime_id) == []


def test_a_private_browser_keeps_nothing_between_runs(console_sessions, account):
    browser_id = create("incognito", "--private", "true")
    opened = open_in_session(browser_id)
    profile = user_data_dir(opened["browser_pid"])
    (profile / "left-by-the-run").write_text("visited pages")

    asyncio.run(stop_browser_server(SESSION))
    assert not profile.exists()

    again = open_in_session(browser_id)
    assert not (user_data_dir(again["browser_pid"]) / "left-by-the-run").exists()


@pytest.mark.parametrize(
    "above, mode, followed",
    [(0o700, 0o700, True), (0o700, 0o770, False), (0o777, 0o700, False)],
    ids=["own", "shared", "inside a shared folder"],
)
def test_a_browser_runs_through_a_linked_profiles_folder_only_where_a_delete_follows_it(
    console_sessions, account, tide_loom_home, tmp_path, above, mode, followed
):
    browser_id = create("shop")
    # Others who may write to the folder above could swap the target between two commands.
    (tmp_path / "disk").mkdir()
    (tmp_path / "disk").chmod(above)
    elsewhere = tmp_path / "disk" / "elsewhere"
    elsewhere.mkdir(mode)
    elsewhere.chmod(mode)
    (tide_loom_home / "profiles").symlink_to(elsewhere, target_is_directory=True)

    ran = run_console_script("--session", SESSION, "browser", "open", browser_id, URL)

    if followed:
        assert ran.exit_code == 0, ran.stdout + ran.stderr
        opened = json.loads(ran.stdout)
        assert user_data_dir(opened["browser_pid"]).resolve() == elsewhere / browser_id
        return
    assert ran.exit_code == 1, ran.stdout + ran.stderr
    refused = json.loads(ran.stdout)
    assert refused["error"].startswith(f"{tide_loom_home / 'profiles'} is a symbolic link to")
    assert list(elsewhere.iterdir()) == []


@pytest.mark.parametrize("command", ["delete", "import-profile"])
def test_a_browser_being_started_is_neither_deleted_nor_imported_into(
    console_sessions, account, chrome_profile_id, command
):
    browser_id = create("shop")
    # The start waits for the server's start configuration, held until the other command is
    # done: the browser is starting all that time.
    other_command_done = threading.Event()
    account.set_answer("start_config", Answer.held(other_command_done), times=1)
    opening = subprocess.Popen(
        [str(console_script()), "--session", SESSION, "browser", "open", browser_id, URL],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )  # fmt: skip
    try:
        wait_until(account.start_config_requests, timeout=60)
        args = [browser_id] + ([chrome_profile_id] if command == "import-profile" else [])
        refused = run_console_script("browser", command, *args)
        other_command_done.set()
        stdout, stderr = opening.communicate(timeout=60)
    finally:
        other_command_done.set()
        if opening.poll() is None:
            opening.kill()
            opening.communicate()

    assert refused.exit_code == 1, refused.stdout + refused.stderr
    assert f'is starting in session "{SESSION}"' in json.loads(refused.stdout)["error"]
    assert opening.returncode == 0, (stdout + stderr).decode()
    profile = user_data_dir(json.loads(stdout)["browser_pid"])
    assert not (profile / BROWSER_COOKIES).exists()
    [listed] = [b for b in run(["browser", "list"])["browsers"] if b["id"] == browser_id]
    assert listed["state"] == "running"


def test_a_private_run_whose_session_server_died_leaves_nothing_once_the_browser_is_deleted(
    console_sessions, account, tide_loom_home
):
    browser_id = create("incognito", "--private", "true")
    opened = open_in_session(browser_id)
    profile = user_data_dir(opened["browser_pid"])
    (profile / "left-by-the-run").write_text("visited pages")
    run(["browser", "list"])  # the sweep leaves a live run's folder
    assert profile.is_dir()

    kill_servers_of(SESSION)
    run(["browser", "delete", browser_id])
    run(["browser", "list"])  # the sweep of folders no browser uses

    runtime_id = runtime_id_for(opened["browser_key"])
    assert folders_named(tide_loom_home, browser_id, runtime_id) == []


def test_a_command_that_holds_the_browser_briefly_does_not_stop_its_start(
    console_sessions, account
):
    browser_id = create("shop")
    key = f"stealth:{browser_id}"
    # A start of a session server that died: the next start ends it first, closing its proxy
    # session on the server, which takes a while to answer.
    gone = subprocess.Popen(["true"])
    gone.wait()
    save_browser_runtime_record(
        BrowserRuntimeRecord(browser_key=key, session_name="gone", browser_id=browser_id,
                             browser_type="stealth", runtime_id=runtime_id_for(key),
                             server_pid=gone.pid, server_started="0", proxy_session_id=7001)
    )  # fmt: skip
    lock_taken = threading.Event()
    account.set_answer("close_proxy_session", Answer.held(lock_taken), times=1)
    opening = subprocess.Popen(
        [str(console_script()), "--session", SESSION, "browser", "open", browser_id, URL],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )  # fmt: skip
    try:
        # Another command holds the browser's lock a moment while the start goes on (as a
        # delete or an import does, to be told the browser is starting): from before the start
        # reaches the profile until the start waits for the lock.
        wait_until(lambda: account.requests_to(CLOSE_PROXY_SESSION_PATH), timeout=60)
        with acquire_ops_lock(browser_id):
            lock_taken.set()
            wait_until(lambda: waits_for_the_lock(browser_id), timeout=60)
            assert account.start_config_requests() == []
        stdout, stderr = opening.communicate(timeout=60)
    finally:
        lock_taken.set()
        if opening.poll() is None:
            opening.kill()
            opening.communicate()

    assert opening.returncode == 0, (stdout + stderr).decode()
    # The start went on in the browser's own folder, made (with the product's mark) under the lock.
    profile = user_data_dir(json.loads(stdout)["browser_pid"])
    assert (profile / MARK).read_text() == browser_id
