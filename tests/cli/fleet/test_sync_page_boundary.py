"""`browser list` over an account of two pages while another client deletes a browser of page 1
and creates one before page 2 is served: the server's total stays the same, every id read is
distinct, yet the browser that slid from page 2 onto page 1 was never read. Its record goes only
on the server's own answer for it."""

from __future__ import annotations

import os
import subprocess
import threading

import pytest
from support.chrome_layout import BROWSER_COOKIES
from support.command_line import CliOutcome, console_script, local_registry
from support.console_script import run_console_script
from support.polling import wait_until
from tide_loom_cli.profile.sources import browser_profile_path
from tide_loom_kernel.standin.server import Answer

from .import_setup import local_source

PAGE = 200  # the browsers a page of the sync's listing holds
PROXY = "http://user:s3cret-pass-4410@proxy.example:8080"


def run(*args):
    ran = run_console_script(*args)
    assert ran.exit_code == 0, ran.stdout + ran.stderr
    return ran


@pytest.fixture
def rich_browser_on_page_two(server_account, chrome_home):
    """A full first page of browsers, then the rich one: confirm-before-use, a custom proxy with
    its password and imported cookies. Returns the ids of page 1 and the rich browser's."""
    resources = server_account.browser_resources
    page_one = [resources.add(name=f"b{n:03d}") for n in range(PAGE)]
    source_profile_id, _ = local_source(chrome_home)
    created = run("browser", "create", "--type", "stealth", "--name", "rich", "--desc", "",
                  "--source-profile", source_profile_id, "--confirm-before-use",
                  "--custom-proxy", PROXY)  # fmt: skip
    assert created.answer["imported_cookies"] > 0
    rich = created.answer["id"]
    assert resources.ids()[PAGE:] == [rich]
    return page_one, rich


@pytest.fixture
def list_with_page_two_held(server_account):
    """`list_with_page_two_held(meanwhile)` runs `tide-loom --verbose browser list`, runs
    `meanwhile()` once the list has asked for page 2 and before that page is built, and returns
    the list's outcome."""
    release = threading.Event()
    started = []

    def run_list(meanwhile) -> CliOutcome:
        server_account.set_answer("browser_list", Answer.ok(), times=1)
        server_account.set_answer("browser_list", Answer.held(release), times=1)
        asked = len(server_account.browser_resources.received("browser_list"))
        lister = subprocess.Popen([str(console_script()), "--verbose", "browser", "list"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=dict(os.environ))  # fmt: skip
        started.append(lister)
        wait_until(
            lambda: len(server_account.browser_resources.received("browser_list")) >= asked + 2,
            what="the list's request for page 2 of the server's browsers",
        )
        meanwhile()
        release.set()
        stdout, stderr = lister.communicate(timeout=120)
        outcome = CliOutcome(lister.returncode, stdout.decode(), stderr.decode())
        assert outcome.exit_code == 0, outcome.stdout + outcome.stderr
        return outcome

    yield run_list
    release.set()
    for lister in started:
        if lister.poll() is None:
            lister.kill()
            lister.wait()


def another_client_replaces_a_browser(resources, page_one):
    """A browser of page 1 deleted and one created: the first browser of page 2 slides onto
    page 1, already read; the new one takes its place on page 2."""

    def replace():
        resources.remove(page_one[5])
        resources.add(name="replacement")

    return replace


def test_the_browser_that_slid_past_the_listing_keeps_its_record_flag_password_and_cookies(
    server_account, rich_browser_on_page_two, list_with_page_two_held
):
    resources = server_account.browser_resources
    page_one, rich = rich_browser_on_page_two
    replace = another_client_replaces_a_browser(resources, page_one)

    def rename_and_replace():
        resources.add(**{**resources.item(rich), "name": "rich, renamed"})  # same place
        replace()

    listed = list_with_page_two_held(rename_and_replace).answer

    assert rich in [browser["id"] for browser in listed["browsers"]]
    record = local_registry().get_browser(rich)
    assert record is not None
    # Brought in line with the server's answer for it, as a listed browser is.
    assert record.name == "rich, renamed"
    assert (record.confirm_before_use, record.custom_proxy) == (True, PROXY)
    assert (browser_profile_path(rich, "stealth") / BROWSER_COOKIES).is_file()
    assert [r.browser_id for r in resources.received("browser_get")] == [rich]


@pytest.mark.parametrize(
    ("answer", "kept"),
    [
        (Answer.refuse(), False),  # 404: the server has no such browser
        (Answer.fail(500), True),
        (Answer.drop(), True),  # no answer at all
    ],
    ids=["not found", "server error", "no answer"],
)
def test_only_the_servers_not_found_for_that_browser_drops_it(
    server_account, rich_browser_on_page_two, list_with_page_two_held, answer, kept
):
    resources = server_account.browser_resources
    page_one, rich = rich_browser_on_page_two
    server_account.set_answer("browser_get", answer)

    ran = list_with_page_two_held(another_client_replaces_a_browser(resources, page_one))

    record = local_registry().get_browser(rich)
    cookies = browser_profile_path(rich, "stealth") / BROWSER_COOKIES
    if kept:
        assert record is not None and record.custom_proxy == PROXY
        assert cookies.is_file()
        assert "which the server no longer lists, was kept for now" in ran.stderr
    else:
        assert record is None
        assert not cookies.exists()


def test_after_an_unanswered_read_the_other_unlisted_browsers_are_kept_unasked(server_account):
    resources = server_account.browser_resources
    gone = [resources.add(name=f"gone {n}") for n in range(3)]
    run("browser", "list")
    for browser_id in gone:
        resources.remove(browser_id)  # another client deleted them
    server_account.set_answer("browser_get", Answer.drop())

    run("browser", "list")

    assert [local_registry().get_browser(i) is not None for i in gone] == [True] * 3
    assert len(resources.received("browser_get")) == 1
    server_account.reset_answers()
    run("browser", "list")
    assert [local_registry().get_browser(i) for i in gone] == [None] * 3
