"""A `browser list` whose server listing is on its way while another shell creates, updates or
deletes a stealth browser: the listing is older than what that command did, so the browser stays
as that command left it."""

from __future__ import annotations

import contextlib
import os
import subprocess
import threading

import pytest
from support.chrome_layout import BROWSER_COOKIES
from support.command_line import console_script, local_registry
from support.console_script import run_console_script
from support.lock_holders import holding_processes
from support.polling import grown, wait_until
from tide_loom_cli.browser_liveness.ops_lock import ops_lock_path
from tide_loom_cli.profile.sources import browser_profile_path
from tide_loom_kernel.standin.server import Answer

from .import_setup import local_source

PROXY = "http://user:s3cret-pass-4410@proxy.example:8080"
_OPS_LOCK_HOLDER = (
    "import sys\n"
    "from tide_loom_cli.browser_liveness.ops_lock import acquire_ops_lock\n"
    "with acquire_ops_lock(sys.argv[1]):\n"
    "    print('held', flush=True)\n"
    "    sys.stdin.read()\n"
)


def run(*args):
    ran = run_console_script(*args)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return ran


def create_stealth(name, *options):
    return run("browser", "create", "--type", "stealth", "--name", name, "--desc", "", *options)


@pytest.fixture
def listing_on_its_way(server_account):
    """`with listing_on_its_way():` runs the block while a `browser list` waits for the listing
    the server made before the block began; once the block is done, that list gets it and ends."""
    release = threading.Event()
    started = []

    @contextlib.contextmanager
    def listing():
        server_account.set_answer("browser_list", Answer.dated(release), times=1)
        asked = grown(lambda: len(server_account.browser_resources.received("browser_list")))
        lister = subprocess.Popen([str(console_script()), "browser", "list"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=dict(os.environ))  # fmt: skip
        started.append(lister)
        wait_until(asked, what="the list's request for the server's listing")
        yield
        release.set()
        stdout, stderr = lister.communicate(timeout=120)
        assert lister.returncode == 0, stdout + stderr

    yield listing
    release.set()
    for lister in started:
        if lister.poll() is None:
            lister.kill()
            lister.wait()


def test_a_browser_created_meanwhile_keeps_its_profile_flag_and_proxy_password(
    listing_on_its_way, chrome_home
):
    source_profile_id, _ = local_source(chrome_home)
    with listing_on_its_way():
        created = create_stealth("landed", "--source-profile", source_profile_id,
                                 "--confirm-before-use", "--custom-proxy", PROXY)  # fmt: skip
        assert created.answer["imported_cookies"] > 0

    browser_id = created.answer["id"]
    record = local_registry().get_browser(browser_id)
    assert record is not None
    assert (record.confirm_before_use, record.custom_proxy) == (True, PROXY)
    assert (browser_profile_path(browser_id, "stealth") / BROWSER_COOKIES).is_file()


def test_an_update_made_meanwhile_is_not_written_over_with_the_older_listing(listing_on_its_way):
    old_proxy = PROXY.replace("proxy.", "old.")
    browser_id = create_stealth("before", "--custom-proxy", old_proxy).answer["id"]
    with listing_on_its_way():
        run("browser", "update", browser_id, "--name", "after", "--desc", "new",
            "--custom-proxy", PROXY)  # fmt: skip

    record = local_registry().get_browser(browser_id)
    assert (record.name, record.desc, record.custom_proxy) == ("after", "new", PROXY)


@pytest.mark.parametrize("listed", [True, False], ids=["still listed", "gone from the server"])
def test_a_browser_deleted_meanwhile_stays_gone_with_its_lock_files(
    server_account, listing_on_its_way, listed
):
    browser_id = create_stealth("gone").answer["id"]
    if not listed:
        server_account.browser_resources.remove(browser_id)  # another client deleted it
    with listing_on_its_way():
        run("browser", "delete", browser_id)

    assert local_registry().get_browser(browser_id) is None
    assert not os.path.lexists(ops_lock_path(browser_id))


@pytest.fixture
def ops_lock_holder():
    """`ops_lock_holder(browser_id)`: another process holding the browser's operations lock, as
    an import into it does, until its standard input closes."""
    with holding_processes(_OPS_LOCK_HOLDER) as hold:
        yield hold


def under_way(work, server_account, ops_lock_holder):
    """A browser the server does not list, with `work` on it under way; returns its id and what
    ends that work."""
    if work == "a create not finished":
        registry = local_registry()
        browser_id = registry.create_browser(type="stealth", name="unfinished",
                                             remote_browser_id="br-0900",
                                             import_pending=True).id  # fmt: skip
        return browser_id, lambda: registry.finish_import(browser_id)
    browser_id = create_stealth("imported").answer["id"]
    server_account.browser_resources.remove(browser_id)  # another client deleted it
    holder = ops_lock_holder(browser_id)

    def end_import():
        holder.stdin.close()
        holder.wait()

    return browser_id, end_import


@pytest.mark.parametrize("work", ["an import holding its lock", "a create not finished"])
def test_a_browser_a_command_works_on_stays_until_that_command_is_done(
    server_account, ops_lock_holder, work
):
    browser_id, end_work = under_way(work, server_account, ops_lock_holder)

    run("browser", "list")
    assert local_registry().get_browser(browser_id) is not None
    end_work()
    run("browser", "list")
    assert local_registry().get_browser(browser_id) is None
