"""Whether an open must start a fresh browser: the decision table over the browser type, its
privacy, the runtime record, routability, the signature version and the proxy signatures."""

from __future__ import annotations

import pytest
from tide_loom_cli.command_daemon.session.state_store import BrowserRuntimeRecord
from tide_loom_cli.session.actions.portal import OpenParams

PRIVATE_STEALTH = {"browser_type": "stealth", "private": True}
PROXY = {"proxy_type": 0, "dynamic_proxy": "us"}


def open_params(**fields) -> OpenParams:
    return OpenParams(**{"url": "about:blank", "browser_id": "b1", **fields})


def runtime(**fields) -> BrowserRuntimeRecord:
    values = {
        "browser_key": "key-1",
        "session_name": "work",
        "browser_id": "b1",
        "browser_type": "stealth",
        "runtime_id": "r1",
        "browser_state": "running",
        "proxy_signature_version": 1,
        "proxy_type": 0,
        "proxy_region": "us",
    }
    return BrowserRuntimeRecord(**{**values, **fields})


CUSTOM = runtime(proxy_type=1, proxy_region=None, proxy_url="http://p")


class Store:
    """The runtime record store as the decision reads it, with what it was asked."""

    def __init__(self, record, routable=True) -> None:
        self.record, self.routable, self.calls = record, routable, []

    def load_browser_runtime_record(self, browser_key):
        self.calls.append(("load", browser_key))
        return self.record

    def runtime_is_routable(self, record):
        self.calls.append(("routable", record))
        return self.routable


@pytest.fixture
def decide(portal, monkeypatch):
    def run(params, record, *, routable=True, stopped=False):
        store = Store(record, routable)
        stops = []
        signatures = []

        def server_stopped(record):
            stops.append(record)
            return stopped

        def runtime_signature(record):
            signatures.append("runtime")
            return original_runtime(record)

        original_runtime = portal._runtime_proxy_signature
        monkeypatch.setattr(portal, "state_store", store)
        monkeypatch.setattr(portal, "_runtime_server_stopped", server_stopped)
        monkeypatch.setattr(portal, "_runtime_proxy_signature", runtime_signature)
        answer = portal._should_force_fresh_browser_reuse_policy(
            browser_key="key-1", open_params=params
        )
        return answer, store.calls, stops, signatures

    return run


@pytest.mark.parametrize(
    ("fields", "reads_store"),
    [
        ({"browser_type": "chrome", "private": True}, False),
        ({"browser_type": "chrome-direct", "browser_mode": "private"}, False),
        ({"browser_type": "stealth", "private": False, "browser_mode": "normal"}, False),
        ({"browser_type": "stealth", "private": False, "browser_mode": "private"}, True),
        (PRIVATE_STEALTH, True),
    ],
)
def test_only_private_stealth_browsers_read_the_runtime_record(decide, fields, reads_store):
    answer, calls, _, _ = decide(open_params(**fields, **PROXY), None)
    assert answer is False
    assert calls == ([("load", "key-1")] if reads_store else [])


@pytest.mark.parametrize(
    ("record", "routable", "stopped", "expected", "signature_read", "stop_asked"),
    [
        # no runtime, or one that is not running: the requested policy stays
        (None, True, False, False, False, False),
        (runtime(browser_state="starting"), True, True, False, False, False),
        (runtime(browser_state="stopped"), False, True, False, False, False),
        # running but not routable: fresh, no signature computed
        (runtime(), False, False, True, False, False),
        # a signature version other than 1: fresh
        (runtime(proxy_signature_version=None), True, False, True, False, False),
        (runtime(proxy_signature_version=2), True, False, True, False, False),
        (runtime(proxy_signature_version=0), True, False, True, False, False),
        # different proxy settings: fresh
        (runtime(proxy_region="de"), True, False, True, True, False),
        (CUSTOM, True, False, True, True, False),
        # equal signature: the server-stopped answer decides
        (runtime(), True, False, False, True, True),
        (runtime(), True, True, True, True, True),
    ],
)  # fmt: skip
def test_decision_table(decide, record, routable, stopped, expected, signature_read, stop_asked):
    answer, calls, stops, signatures = decide(
        open_params(**PRIVATE_STEALTH, **PROXY), record, routable=routable, stopped=stopped
    )
    assert bool(answer) is expected
    assert (signatures == ["runtime"]) is signature_read
    assert stops == ([record] if stop_asked else [])
    assert calls[0] == ("load", "key-1")


def test_custom_proxy_compared_after_normalisation(decide):
    params = open_params(**PRIVATE_STEALTH, proxy_type=1, custom_proxy=" http://p:1 ")
    record = runtime(proxy_type=1, proxy_region=None, proxy_url="http://p:1")
    assert decide(params, record)[0] is False
    record = runtime(proxy_type=1, proxy_region=None, proxy_url="http://other:1")
    assert decide(params, record)[0] is True


def test_runtime_signature_is_the_record_fields_unchanged(portal):
    record = runtime(proxy_type=3, proxy_region=" x ", proxy_url="u", static_proxy_id=9)
    assert portal._runtime_proxy_signature(record) == (3, " x ", "u", 9)
    assert portal._runtime_proxy_signature(runtime=record) == (3, " x ", "u", 9)


def test_open_params_signature_goes_through_the_host_normaliser(portal, monkeypatch):
    calls = []

    class Signature:
        def as_tuple(self):
            return ("normalised",)

    def normalize(**kwargs):
        calls.append(kwargs)
        return Signature()

    monkeypatch.setattr(portal, "normalize_proxy_signature", normalize)
    params = open_params(
        browser_type="stealth",
        proxy_type=1,
        dynamic_proxy="us",
        custom_proxy="u",
        static_proxy_id=4,
    )
    assert portal._open_params_proxy_signature(open_params=params) == ("normalised",)
    assert calls == [
        {"proxy_type": 1, "proxy_region": "us", "proxy_url": "u", "static_proxy_id": 4}
    ]
    assert list(calls[0]) == ["proxy_type", "proxy_region", "proxy_url", "static_proxy_id"]


def test_a_store_failure_reaches_the_caller(portal, monkeypatch):
    class Broken:
        def load_browser_runtime_record(self, browser_key):
            raise OSError("state unreadable")

    monkeypatch.setattr(portal, "state_store", Broken())
    with pytest.raises(OSError, match="state unreadable"):
        portal._should_force_fresh_browser_reuse_policy(
            browser_key="k", open_params=open_params(**PRIVATE_STEALTH)
        )
