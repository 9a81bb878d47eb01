"""The host's values the browser commands compare against and pass on."""

from __future__ import annotations


def test_shared_values_the_commands_rely_on():
    from tide_loom_cli.enums import BrowserType, ProxyType
    from tide_loom_cli.session.actions import Action

    assert [t.value for t in BrowserType] == ["chrome", "chrome-direct", "stealth"]
    assert BrowserType.STEALTH == "stealth"
    assert [int(p) for p in (ProxyType.DYNAMIC, ProxyType.CUSTOM, ProxyType.NONE)] == [0, 1, 2]
    assert int(ProxyType.STATIC) not in (0, 1, 2)
    assert {Action.OPEN: 1}[Action.OPEN] == 1 and Action.OPEN.value == "open"
