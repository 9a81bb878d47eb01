"""`browser delete` leaves nothing of the browser behind: the profile a stealth browser copied
in, the daemon's session rows that hold its proxy URL (a custom proxy's password), its lock
files, and its password in what its commands said in the lock files of others."""

from __future__ import annotations

import fcntl
import os

import pytest
from support.chrome_layout import BROWSER_COOKIES
from support.console_script import run_console_script
from support.lock_holders import holding_processes
from tide_loom_cli.browser_liveness.ops_lock import ops_lock_path
from tide_loom_cli.command_daemon.paths import session_registry_path
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.conf.paths import browser_profile_dir
from tide_loom_cli.profile.leftovers import kernel_paths
from tide_loom_cli.profile.sources import browser_profile_path
from tide_loom_cli.session.browser_keys import profile_browser_key
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

PASSWORD = "s3cret-pass-7731"


@pytest.fixture
def source_profile_id(fleet, server_account, chrome_home):
    path = chrome_home.add_profile("Default", name="Personal", cookies=[("shop.example", "sid")])
    return fleet._get_registry().upsert_profile(path=path, browser_name="Chrome")["id"]


def create(name, *options):
    ran = run_console_script("browser", "create", "--type", "stealth", "--name", name, "--desc",
                             "", *options)  # fmt: skip
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return ran.answer["id"]


def delete(browser_id):
    ran = run_console_script("browser", "delete", browser_id)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return ran


def test_a_stealth_browser_goes_with_the_profile_it_copied_in(server_account, source_profile_id):
    browser_id = create("seeded", "--source-profile", source_profile_id)
    profile = browser_profile_path(browser_id, "stealth")
    assert (profile / BROWSER_COOKIES).is_file()
    ran = delete(browser_id)
    assert ran.stderr == ""
    assert not profile.exists()


def profiles_linked_to(folder, mode):
    """The profiles folder a link to ``folder`` (on another disk, say), which has ``mode``."""
    profiles = browser_profile_dir("x").parent
    if profiles.exists():
        profiles.rename(folder)
    else:
        folder.mkdir()
    folder.chmod(mode)
    profiles.symlink_to(folder, target_is_directory=True)
    return profiles


# A link to a folder of the user's alone is followed, by the import and by the delete alike;
# one that others may write to is neither written nor removed through.
@pytest.mark.parametrize("mode, followed", [(0o700, True), (0o770, False)], ids=["own", "shared"])
def test_a_profiles_folder_linked_elsewhere_is_removed_through_only_where_it_is_followed(
    server_account, source_profile_id, tmp_path, mode, followed
):
    browser_id = create("seeded", "--source-profile", source_profile_id)
    moved = tmp_path / "elsewhere"
    profiles = profiles_linked_to(moved, mode)
    ran = delete(browser_id)
    assert (moved / browser_id).exists() is not followed
    if followed:
        assert ran.stderr == ""
    else:
        [warning] = ran.stderr.splitlines()
        assert warning.startswith("WARNING") and f"{profiles} is a symbolic link" in warning


@pytest.mark.parametrize("mode, followed", [(0o700, True), (0o770, False)], ids=["own", "shared"])
def test_an_import_goes_through_a_linked_profiles_folder_only_where_a_delete_follows_it(
    server_account, source_profile_id, tmp_path, mode, followed
):
    elsewhere = tmp_path / "elsewhere"
    profiles = profiles_linked_to(elsewhere, mode)
    ran = run_console_script("browser", "create", "--type", "stealth", "--name", "seeded",
                             "--desc", "", "--source-profile", source_profile_id)  # fmt: skip
    if followed:
        assert ran.exit_code == 0, ran.stdout + ran.stderr
        assert (elsewhere / ran.answer["id"] / BROWSER_COOKIES).is_file()
        return
    assert ran.exit_code == 1, ran.stdout + ran.stderr
    assert ran.answer["error_name"] == "REGISTRY_PROFILE_IMPORT_FAILED"
    assert ran.answer["error"].startswith(f"{profiles} is a symbolic link to {elsewhere}, which")
    assert "\n" not in ran.answer["error"]
    assert list(elsewhere.iterdir()) == []
    assert server_account.browser_resources.ids() == []


def test_the_session_rows_of_a_deleted_browser_go_with_their_proxy_password(server_account):
    browser_id = create("proxied", "--custom-proxy", f"http://user:{PASSWORD}@proxy.example:8080")
    kept_id = create("other")
    sessions = SessionRegistry()
    for key, session, held in ((browser_id, "s1", browser_id), (kept_id, "s2", kept_id)):
        sessions.mark_open_pending(
            session_name=session, browser_key=key, browser_type="stealth", browser_id=held,
            url="https://shop.example", proxy_type=1, proxy_region=None,
            proxy_url=f"http://user:{PASSWORD}@proxy.example:8080" if held == browser_id else None,
            static_proxy_id=None,
        )  # fmt: skip
    delete(browser_id)
    assert sessions.get_open(browser_id) is None
    assert sessions.get_open(kept_id) is not None
    files = session_registry_path().parent.glob(f"{session_registry_path().name}*")
    assert not [f for f in files if PASSWORD.encode() in f.read_bytes()]


# Another command working on a browser, the proxy password on its command line (as an update of
# the browser's proxy): it says nothing of itself, so what it runs is said for it, or it was
# stopped before it could say anything, and the kernel's list of locks names it.
_WORKING_ON = (
    "import fcntl, os, sys\n"
    "from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock, ops_lock_path\n"
    "browser_id, says = sys.argv[1], sys.argv[2] == 'says'\n"
    "if says:\n"
    "    held = acquire_ops_lock(browser_id)\n"
    "    held.__enter__()\n"
    "else:\n"
    "    fd = os.open(ops_lock_path(browser_id), os.O_RDWR | os.O_CREAT, 0o600)\n"
    "    fcntl.flock(fd, fcntl.LOCK_EX)\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
)


@pytest.mark.parametrize("holder", ["says", "silent"])
def test_no_proxy_password_stays_in_a_lock_file_or_shows_in_a_refusal(
    server_account, source_profile_id, tide_loom_home, holder
):
    proxy = f"http://user:{PASSWORD}@127.0.0.1:9/"
    create("other", "--source-profile", source_profile_id)  # a folder each create's sweep visits
    proxied = create("proxied", "--custom-proxy", proxy)
    with holding_processes(_WORKING_ON) as hold:
        working = hold(proxied, holder, "--custom-proxy", proxy)
        refused = run_console_script("browser", "delete", proxied)
    delete(proxied)

    assert refused.exit_code == 1, refused.stdout + refused.stderr
    keeping = [
        path.relative_to(tide_loom_home)
        for path in tide_loom_home.rglob("*")
        if path.is_file() and PASSWORD.encode() in path.read_bytes()
    ]
    assert keeping == []
    assert PASSWORD not in refused.stdout + refused.stderr
    assert f"process {working.pid}, running python -c --custom-proxy" in refused.answer["error"]


def test_a_browser_the_server_deleted_goes_with_its_profile_session_rows_and_lock_files(
    server_account, source_profile_id
):
    proxy = f"http://user:{PASSWORD}@proxy.example:8080"
    browser_id = create("seeded", "--source-profile", source_profile_id, "--custom-proxy", proxy)
    profile = browser_profile_path(browser_id, "stealth")
    sessions = SessionRegistry()
    sessions.mark_open_pending(
        session_name="s1", browser_key=browser_id, browser_type="stealth", browser_id=browser_id,
        url="https://shop.example", proxy_type=1, proxy_region=None, proxy_url=proxy,
        static_proxy_id=None,
    )  # fmt: skip
    made_lock_files = lock_files(browser_id)
    server_account.browser_resources.remove(browser_id)  # another client deleted it
    listed = run_console_script("browser", "list")
    assert listed.exit_code == 0, listed.stdout + listed.stderr
    assert browser_id not in listed.stdout
    assert not profile.exists()
    assert [path for path in made_lock_files if os.path.lexists(path)] == []
    assert sessions.get_open(browser_id) is None
    files = session_registry_path().parent.glob(f"{session_registry_path().name}*")
    assert not [f for f in files if PASSWORD.encode() in f.read_bytes()]


def test_no_profile_is_copied_through_a_link_in_place_of_the_browsers_folder(
    server_account, source_profile_id, tmp_path
):
    # A delete would not follow that link to remove the copy: the create is refused and undone.
    link = browser_profile_dir("br-0001")  # the stand-in server numbers its browsers
    link.parent.mkdir(parents=True, exist_ok=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    link.symlink_to(elsewhere, target_is_directory=True)
    ran = run_console_script("browser", "create", "--type", "stealth", "--name", "seeded",
                             "--desc", "", "--source-profile", source_profile_id)  # fmt: skip
    assert ran.exit_code == 1, ran.stdout + ran.stderr
    assert ran.answer["error_name"] == "REGISTRY_PROFILE_IMPORT_FAILED"
    assert f"{link} in the profile of browser" in ran.answer["error"]
    assert list(elsewhere.iterdir()) == []
    assert server_account.browser_resources.ids() == []
    # The undo cannot remove through the link either: one line says so.
    [warning] = ran.stderr.splitlines()
    assert warning.startswith("WARNING") and f"{link} is a symbolic link" in warning


def lock_files(browser_id):
    """The browser's operations lock file and its runtime's start lock file, made as a command
    and a start of it make them."""
    runtime_id = state_store.runtime_id_for(profile_browser_key("stealth", browser_id))
    start_lock = RuntimeRecordStore(kernel_paths()).claim_start(runtime_id).path
    made = [ops_lock_path(browser_id), start_lock]
    for path in made:
        path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
        path.touch(mode=0o600)
    return made


@pytest.mark.parametrize("start_lock", ["free", "held", "a-link"])
def test_a_deleted_browser_s_lock_files_go_unless_held_or_links(
    server_account, tmp_path, start_lock
):
    """Each only while no one holds it, and never through a link: a start that holds its lock
    keeps it, and a link planted in its place is left with what it leads to."""
    browser_id = create("locked")
    ops_lock, start_lock_file = lock_files(browser_id)
    elsewhere = tmp_path / "not-a-lock"
    elsewhere.write_text("the user's")
    holder = os.open(start_lock_file, os.O_RDWR)
    try:
        if start_lock == "held":
            fcntl.flock(holder, fcntl.LOCK_EX)
        elif start_lock == "a-link":
            start_lock_file.unlink()
            start_lock_file.symlink_to(elsewhere)

        delete(browser_id)

        assert not ops_lock.exists()
        assert os.path.lexists(start_lock_file) is (start_lock != "free")
        assert elsewhere.read_text() == "the user's"
    finally:
        os.close(holder)
