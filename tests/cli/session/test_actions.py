"""The open action's record and its hand-off to the command daemon."""

from __future__ import annotations

import pytest
from tide_loom_cli.command_runner import run_command
from tide_loom_cli.errors import SessionCommunicationError
from tide_loom_cli.session.actions import Action
from tide_loom_cli.session.actions.portal import OpenParams


def _params(**fields):
    base = dict(url="about:blank", browser_type="stealth", browser_id="b1")
    return OpenParams(**(base | fields))


def test_open_params_defaults_and_copies():
    params = _params(custom_proxy="socks5://u:pa55@h:1")
    assert (params.auto_dialog, params.browser_reuse_policy, params.idle_timeout) == (
        True,
        "allow",
        None,
    )
    fresh = params.model_copy(update={"browser_reuse_policy": "fresh"})
    assert fresh.browser_reuse_policy == "fresh" and params.browser_reuse_policy == "allow"
    assert OpenParams.model_validate(params.model_dump()) == params
    assert "pa55" not in repr(params)


def test_open_action_is_refused_while_there_is_no_daemon():
    with pytest.raises(SessionCommunicationError, match="command daemon"):
        run_command(None, Action.OPEN, _params(), allow_create=True)
