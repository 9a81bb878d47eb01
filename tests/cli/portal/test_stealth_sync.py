"""The stealth proxy push before an open: on the open's loop in the host's view of the daemon's
own variables, or, on a host without that view, wholly in one worker thread (the settings read
under the daemon's request-environment lock, the server request without it); with the proxy
choice the open's parameters carry, or, on a host without the browser manager, the command
side's push of the registry's record; and the browser key handed to the host's command runner."""

from __future__ import annotations

import asyncio
import threading
from types import SimpleNamespace

import pytest
from tide_loom_cli.session.actions.portal import OpenParams


def open_params(**fields) -> OpenParams:
    stealth = {
        "browser_type": "stealth",
        "browser_id": "b1",
        "proxy_type": 0,
        "dynamic_proxy": "us",
    }
    return OpenParams(**{"url": "about:blank", **stealth, **fields})


class Threads:
    """The module's asyncio with to_thread counted; the registry and push record their thread."""

    def __init__(self) -> None:
        self.to_thread_calls = 0

    def __getattr__(self, name):
        return getattr(asyncio, name)

    def to_thread(self, function, /, *args, **kwargs):
        self.to_thread_calls += 1
        return asyncio.to_thread(function, *args, **kwargs)


@pytest.fixture
def push(portal, monkeypatch):
    seen: dict = {"threads": [], "lookups": [], "pushed": [], "updates": []}
    records = {
        "b1": SimpleNamespace(id="b1", type="stealth", proxy_type=0, dynamic_proxy="us"),
    }

    class Registry:
        def get_browser(self, browser_id):
            seen["threads"].append(("lookup", threading.get_ident()))
            seen["lookups"].append(browser_id)
            return records.get(browser_id)

    def get_registry():
        seen["threads"].append(("registry", threading.get_ident()))
        return Registry()

    def sync(record):
        seen["threads"].append(("push", threading.get_ident()))
        seen["pushed"].append(record)
        return "ignored"

    class Manager:
        """The host's browser manager: the update the push sends, with the lock's state."""

        def __init__(self, *, config):
            self.config = config

        async def update_browser(self, browser_id, **fields):
            seen["threads"].append(("update", threading.get_ident()))
            # Its request is made under the lock; the wait for the answer runs without it.
            made = portal._REQUEST_ENV_LOCK.locked()
            await asyncio.sleep(0)
            seen["updates"].append((browser_id, fields, made, portal._REQUEST_ENV_LOCK.locked()))
            return SimpleNamespace(success=True, error=None)

    threads = Threads()
    monkeypatch.setattr(portal, "asyncio", threads)
    monkeypatch.setattr(portal, "_get_registry", get_registry)
    monkeypatch.setattr(portal, "_require_api_key", lambda command: Settings())
    monkeypatch.setattr(portal, "_sync_stealth_proxy_to_server", sync)
    monkeypatch.setitem(portal._HOST_EXTRAS, "tide_loom_kernel.BrowserManager", Manager)
    seen["to_thread"] = threads
    seen["records"] = records
    return seen


class Settings:
    @staticmethod
    def kernel_config():
        return {"server_url": "http://127.0.0.1:9", "api_key": "tl-key"}


DAEMON_VIEW = "tide_loom_cli.command_daemon.request_env.reading_daemon_environ"


async def test_with_the_daemons_own_variables_the_push_runs_on_the_loop_unlocked(portal, push):
    assert await portal._sync_stealth_proxy_if_needed(open_params()) is None
    assert push["to_thread"].to_thread_calls == 0
    [(step, thread)] = push["threads"]
    assert step == "update" and thread == threading.get_ident()
    fields = {"proxy": None, "proxy_type": 0, "proxy_region": "us", "static_proxy_id": None}
    assert push["updates"] == [("b1", fields, False, False)] and push["pushed"] == []


async def test_without_that_view_the_push_runs_in_one_worker_thread_and_waits_unlocked(
    portal, push, monkeypatch
):
    monkeypatch.setitem(portal._HOST_EXTRAS, DAEMON_VIEW, None)
    assert await portal._sync_stealth_proxy_if_needed(open_params()) is None
    assert push["to_thread"].to_thread_calls == 1
    [(step, worker)] = push["threads"]
    assert step == "update" and worker != threading.get_ident()
    fields = {"proxy": None, "proxy_type": 0, "proxy_region": "us", "static_proxy_id": None}
    # The request is made under the lock; its wait for the answer runs without it.
    assert push["updates"] == [("b1", fields, True, False)] and push["pushed"] == []
    assert not portal._REQUEST_ENV_LOCK.locked()


@pytest.mark.parametrize(
    ("choice", "sent"),
    [
        ({"proxy_type": 1, "custom_proxy": "http://u:p@h:1"}, {"proxy": "http://u:p@h:1"}),
        ({"proxy_type": 3, "static_proxy_id": 0}, {"static_proxy_id": 0}),
        ({"proxy_type": 2, "dynamic_proxy": "us"}, {}),
        ({"proxy_type": 0, "dynamic_proxy": ""}, None),
        ({"proxy_type": 1}, None),
        ({"proxy_type": 3}, None),
        ({"proxy_type": 7}, None),
        ({"proxy_type": None}, None),
    ],
    ids=["custom", "static", "none", "no region", "no URL", "no static id", "unknown", "unset"],
)
async def test_the_update_sends_the_value_of_the_proxy_kind(portal, push, choice, sent):
    await portal._sync_stealth_proxy_if_needed(open_params(**choice))
    if sent is None:
        assert push["updates"] == []
        return
    fields = {"proxy": None, "proxy_type": choice["proxy_type"], "proxy_region": None,
              "static_proxy_id": None, **sent}  # fmt: skip
    assert [update[:2] for update in push["updates"]] == [("b1", fields)]


async def test_without_the_hosts_manager_the_command_sides_push_runs(portal, push, monkeypatch):
    monkeypatch.setitem(portal._HOST_EXTRAS, "tide_loom_kernel.BrowserManager", None)
    await portal._sync_stealth_proxy_if_needed(open_params())
    assert [step for step, _ in push["threads"]] == ["registry", "lookup", "push"]
    assert len({worker for _, worker in push["threads"]}) == 1
    assert push["pushed"] == [push["records"]["b1"]] and push["updates"] == []


@pytest.mark.parametrize("browser_type", ["chrome", "chrome-direct"])
async def test_other_browser_types_touch_nothing(portal, push, browser_type):
    await portal._sync_stealth_proxy_if_needed(open_params(browser_type=browser_type))
    assert push["threads"] == [] and push["to_thread"].to_thread_calls == 0


@pytest.mark.parametrize(("browser_id", "looked_up"), [("b9", "b9"), ("", "")])
async def test_the_command_sides_push_of_a_browser_the_registry_lacks_sends_nothing(
    portal, push, monkeypatch, browser_id, looked_up
):
    monkeypatch.setitem(portal._HOST_EXTRAS, "tide_loom_kernel.BrowserManager", None)
    await portal._sync_stealth_proxy_if_needed(open_params(browser_id=browser_id))
    assert push["lookups"] == [looked_up] and push["pushed"] == []


async def test_a_registry_failure_reaches_the_caller(portal, push, monkeypatch):
    def broken():
        raise OSError("registry unreadable")

    monkeypatch.setitem(portal._HOST_EXTRAS, "tide_loom_kernel.BrowserManager", None)
    monkeypatch.setattr(portal, "_get_registry", broken)
    with pytest.raises(OSError, match="registry unreadable"):
        await portal._sync_stealth_proxy_if_needed(open_params())


class UnreachableManager:
    def __init__(self, *, config):
        pass

    async def update_browser(self, browser_id, **fields):
        raise OSError("server unreachable")


@pytest.mark.parametrize("failing", ["gate", "request"])
@pytest.mark.parametrize("host_has_view", [True, False], ids=["on the loop", "in a thread"])
async def test_a_push_that_fails_is_a_warning_and_the_open_goes_on(
    portal, push, monkeypatch, log_records, failing, host_has_view
):
    from tide_loom_cli.errors import CLIAuthRequiredError

    def no_key(command):
        raise CLIAuthRequiredError("no key")

    records = log_records("tide_loom_cli.command_daemon.portal")
    if not host_has_view:
        monkeypatch.setitem(portal._HOST_EXTRAS, DAEMON_VIEW, None)
    if failing == "gate":
        monkeypatch.setattr(portal, "_require_api_key", no_key)
    else:
        monkeypatch.setitem(
            portal._HOST_EXTRAS, "tide_loom_kernel.BrowserManager", UnreachableManager
        )
    assert await portal._sync_stealth_proxy_if_needed(open_params()) is None
    assert [r.getMessage() for r in records()] == ["Failed to sync stealth proxy before open"]
    assert push["updates"] == [] and not portal._REQUEST_ENV_LOCK.locked()


def test_browser_key_hands_the_whole_record_to_the_command_runner(portal, monkeypatch):
    calls = []

    def key_from(**kwargs):
        calls.append(kwargs)
        return "key-1"

    monkeypatch.setattr(
        portal, "command_runner", SimpleNamespace(_browser_key_from_open_params=key_from)
    )
    params = open_params(browser_type="chrome", headed=True)
    assert portal._browser_key(params, session_name=" work") == "key-1"
    assert calls == [
        {
            "browser_type": "chrome",
            "browser_id": "b1",
            "params": params.model_dump(),
            "session_name": " work",
        }
    ]
    assert list(calls[0]) == ["browser_type", "browser_id", "params", "session_name"]


def test_browser_key_of_the_host(portal):
    from tide_loom_cli import command_runner

    params = open_params()
    expected = command_runner._browser_key_from_open_params(
        browser_type="stealth", browser_id="b1", params=params.model_dump(), session_name="work"
    )
    assert portal._browser_key(params, session_name="work") == expected
    assert isinstance(expected, str) and expected
