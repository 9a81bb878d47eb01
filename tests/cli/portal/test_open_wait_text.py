"""An open whose session server takes the request and never answers ends at the open's wait with
a line that says what it waited for and what goes on, not with the wait's own empty error."""

from __future__ import annotations

import dataclasses

from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.models import ErrorResponse
from tide_loom_cli.session.actions import Action


async def test_an_unanswered_open_names_the_server_and_the_wait(
    portal, account, sessions, monkeypatch, settle
):
    browser_id = account.browser_resources.add(name="shop", proxy_type=0, proxy_region="us")
    short = dataclasses.replace(portal.ACTION_SPECS[Action.OPEN], timeout=1.5)
    monkeypatch.setattr(portal, "ACTION_SPECS", {Action.OPEN: short})
    client = await sessions.client("work")
    await sessions.order_fault(client, "hang", ("open",))

    result = await portal.open_browser(
        {
            "globals": {"session": "work", "format": "json"},
            "command_params": {"browser_id": browser_id, "url": "https://example.org/"},
            "env": {},
        }
    )
    await settle()

    assert isinstance(result, ErrorResponse), result
    assert result.error_code == CLIErrorCode.SESSION_COMMUNICATION_FAILED
    # The start goes on in the server (a first one may be downloading the browser's binaries):
    # the line says so, and what the user can do about it.
    assert result.error == (
        'Session communication error: no answer from session "work"\'s server within 1.5 s; '
        "the start goes on in that session's server: the same `browser open` again picks it "
        "up, and `tide-loom session close work` ends it"
    )
