"""The failed open in the session registry: nothing until the open names its session, browser
key and parameters; the caller's registry when given, else a new one."""

from __future__ import annotations

import pytest
from tide_loom_cli.session.actions.portal import OpenParams

PARAMS = OpenParams(url="about:blank", browser_type="stealth", browser_id="b1")


class Registry:
    made: list[Registry] = []

    def __init__(self) -> None:
        self.failed: list[dict] = []
        Registry.made.append(self)

    def mark_open_failed(self, **kwargs):
        self.failed.append(kwargs)
        return "ignored"


@pytest.fixture
def registries(portal, monkeypatch):
    Registry.made = []
    monkeypatch.setattr(portal, "SessionRegistry", Registry)
    return Registry.made


@pytest.mark.parametrize(
    ("session_name", "browser_key", "open_params"),
    [("", "key-1", PARAMS), ("work", None, PARAMS), ("work", "key-1", None)],
)
def test_nothing_is_recorded_before_the_open_is_named(
    portal, registries, session_name, browser_key, open_params
):
    result = portal._record_open_failed(
        registry=None,
        session_name=session_name,
        browser_key=browser_key,
        open_params=open_params,
        error="boom",
    )
    assert result is None and registries == []


@pytest.mark.parametrize("browser_key", ["key-1", ""])
def test_a_new_registry_records_the_failure(portal, registries, browser_key):
    portal._record_open_failed(
        registry=None, session_name="work", browser_key=browser_key, open_params=PARAMS, error="e"
    )
    [registry] = registries
    assert registry.failed == [
        {
            "session_name": "work",
            "browser_key": browser_key,
            "browser_type": "stealth",
            "browser_id": "b1",
            "url": "about:blank",
            "error": "e",
        }
    ]
    assert list(registry.failed[0]) == [
        "session_name", "browser_key", "browser_type", "browser_id", "url", "error"
    ]  # fmt: skip


def test_the_given_registry_is_used(portal, registries):
    given = Registry()
    registries.clear()
    portal._record_open_failed(
        registry=given, session_name="work", browser_key="k", open_params=PARAMS, error="e"
    )
    assert registries == [] and len(given.failed) == 1


def test_a_registry_failure_reaches_the_caller(portal, monkeypatch):
    def broken():
        raise OSError("registry locked")

    monkeypatch.setattr(portal, "SessionRegistry", broken)
    with pytest.raises(OSError, match="registry locked"):
        portal._record_open_failed(
            registry=None, session_name="work", browser_key="k", open_params=PARAMS, error="e"
        )


def test_the_host_registry_records_it(portal):
    from tide_loom_cli.command_daemon.session.registry import SessionRegistry

    portal._record_open_failed(
        registry=None, session_name="work", browser_key="k", open_params=PARAMS, error="e"
    )
    record = SessionRegistry().get_open("k")
    assert (record.state, record.session_name, record.url, record.error) == (
        "failed",
        "work",
        "about:blank",
        "e",
    )
