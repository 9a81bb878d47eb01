"""`browser list` while another client changes the account between the sync's pages: a record
is removed only when the listing really held every browser of the server."""

from __future__ import annotations

from support.command_line import local_registry, run_cli
from tide_loom_kernel.standin.server import Answer

PAGE = 200


def first_page_as_it_was(server, ids):
    """Page 1 answered from the account as it is now, whatever happens before page 2."""
    body = {
        "success": True,
        "items": [server.browser_resources.listed(i) for i in ids[:PAGE]],
        "page": 1,
        "limit": PAGE,
        "total_count": len(ids),
        "total_pages": 2,
    }
    server.set_answer("browser_list", Answer.reply(200, body), times=1)


def test_a_browser_deleted_while_paging_costs_no_other_record(server_account):
    resources = server_account.browser_resources
    ids = [resources.add(name=f"b{n:03d}") for n in range(PAGE + 1)]
    assert run_cli("browser", "list").answer["total"] == PAGE + 1
    last = ids[-1]  # on page 2 until a browser of page 1 goes
    local_registry().update_browser(last, confirm_before_use=True)  # known locally only
    first_page_as_it_was(server_account, ids)
    resources.remove(ids[5])  # the last browser slides onto page 1, already read
    ran = run_cli("browser", "list")
    assert ran.exit_code == 0, ran.stdout
    kept = local_registry().get_browser(last)
    assert kept is not None and kept.confirm_before_use is True
    # Nothing is deleted from a listing that changed; the next complete one removes ids[5].
    assert run_cli("browser", "list").answer["total"] == PAGE
    assert local_registry().get_browser(ids[5]) is None
