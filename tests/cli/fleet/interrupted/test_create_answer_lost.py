"""`tide-loom browser create` of a stealth browser whose server made the browser but whose answer
never arrived (the connection dropped after the server acted): the create fails and deletes what
the server made, so nothing half-made is left and the name is free again."""

from __future__ import annotations

import pytest
from support.console_script import run_console_script
from tide_loom_kernel.standin.server import Answer

from ..create_helpers import all_records, profile_dirs
from .killed_create import NAME


def create(*options: str):
    return run_console_script("browser", "create", "--type", "stealth", "--name", NAME, "--desc",
                              "", *options)  # fmt: skip


@pytest.mark.parametrize("import_profile", [False, True], ids=["plain", "source-profile"])
def test_a_create_whose_answer_was_lost_leaves_nothing(
    server_account, source_profile, import_profile
):
    options = ("--source-profile", source_profile[1]) if import_profile else ()
    server_account.set_answer("browser_create", Answer.lost(), times=1)
    lost = create(*options)
    assert lost.exit_code == 1, lost.stdout + lost.stderr
    assert lost.answer["error_name"] == "SERVER_UNREACHABLE"
    assert server_account.browser_resources.ids() == []
    assert all_records() == [] and profile_dirs() == []
    again = create(*options)
    assert again.exit_code == 0, again.stdout + again.stderr
    [record] = all_records()
    assert (record.name, record.source_profile) == (NAME, options[-1] if options else None)


def test_a_create_that_never_reached_the_server_leaves_the_name_free(server_account, refused_port):
    unreachable = {"TIDE_LOOM_SERVER_URL": f"http://127.0.0.1:{refused_port}"}
    for _ in range(2):
        ran = run_console_script("browser", "create", "--type", "stealth", "--name", NAME,
                                 "--desc", "", env=unreachable)  # fmt: skip
        assert ran.answer["error_name"] == "SERVER_UNREACHABLE", ran.stdout + ran.stderr
        assert "may have created" not in ran.stderr
    assert create().exit_code == 0
