"""The open action's record."""

from __future__ import annotations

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
