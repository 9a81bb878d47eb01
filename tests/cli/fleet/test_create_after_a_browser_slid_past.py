"""`browser create --name N` over an account of two pages, while another client deletes a browser
of page 1 and creates one before page 2 is served: another client's browser named N, made since
the last sync, slides from page 2 onto page 1 unread. The create's server call then goes
unanswered (or the create is killed while it waits): nothing the create could read tells that
browser from one the create made, so it stays on the server."""

from __future__ import annotations

import os
import signal
import subprocess
import threading

import pytest
from support.command_line import CliOutcome, console_script
from support.console_script import run_succeeding
from support.polling import wait_until
from support.processes import started_processes
from tide_loom_kernel.standin.server import Answer

PAGE = 200  # the browsers a page of the create's listing holds
NAME = "shared name"


@pytest.fixture
def others_browser_first_on_page_two(server_account):
    """A full first page of browsers this machine has listed, then another client's browser
    named NAME that it has not. Returns the ids of page 1 and the other client's browser."""
    resources = server_account.browser_resources
    page_one = [resources.add(name=f"b{n:03d}") for n in range(PAGE)]
    run_succeeding("browser", "list")
    others = resources.add(name=NAME)
    assert resources.ids()[PAGE:] == [others]
    return page_one, others


@pytest.fixture
def create_with_page_two_held(server_account):
    """`create_with_page_two_held(meanwhile, create_answer, stop)` starts `browser create --name
    NAME`, runs `meanwhile()` once its listing has asked for page 2 and before that page is
    built, and answers its server create with `create_answer`. `stop(process)` ends it once
    the server has the create (none: it ends by itself). Returns what it printed."""
    release = threading.Event()
    with started_processes() as started:

        def run_create(meanwhile, create_answer, stop=None) -> CliOutcome:
            resources = server_account.browser_resources
            server_account.set_answer("browser_list", Answer.ok(), times=1)
            server_account.set_answer("browser_list", Answer.held(release), times=1)
            server_account.set_answer("browser_create", create_answer, times=1)
            asked = len(resources.received("browser_list"))
            creator = subprocess.Popen(
                [str(console_script()), "--verbose", "browser", "create", "--type", "stealth",
                 "--name", NAME, "--desc", ""],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ),
            )  # fmt: skip
            started.append(creator)
            wait_until(
                lambda: len(resources.received("browser_list")) >= asked + 2,
                what="the create's request for page 2 of the server's browsers",
            )
            meanwhile()
            release.set()
            if stop is not None:
                wait_until(lambda: resources.received("browser_create"),
                           what="the create's request to the server")  # fmt: skip
                stop(creator)
            stdout, stderr = creator.communicate(timeout=120)
            server_account.reset_answers()
            return CliOutcome(creator.returncode, stdout.decode(), stderr.decode())

        yield run_create
        release.set()


def kill(process):
    process.send_signal(signal.SIGKILL)


@pytest.mark.parametrize(
    ("create_answer", "stop"),
    [(Answer.drop(), None), (Answer.hang(), kill)],
    ids=["unanswered", "killed while it waits"],
)
def test_another_clients_browser_that_slid_past_the_listing_stays_on_the_server(
    server_account, others_browser_first_on_page_two, create_with_page_two_held, create_answer, stop
):
    resources = server_account.browser_resources
    page_one, others = others_browser_first_on_page_two

    def replace_a_browser_of_page_one():
        resources.remove(page_one[5])
        resources.add(name="replacement")

    created = create_with_page_two_held(replace_a_browser_of_page_one, create_answer, stop)

    assert created.exit_code != 0, created.stdout + created.stderr
    assert resources.ids().count(others) == 1
    if stop is None:
        assert "could not read the account first to tell it from your own" in created.stderr
    listed = run_succeeding("browser", "list")
    assert others in resources.ids()
    assert not resources.received("browser_delete")
    assert others in [browser["id"] for browser in listed.answer["browsers"]]
