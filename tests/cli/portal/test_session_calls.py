"""The open action sent to a session's browser server, and the route-status probe that turns
every kind of unavailability, a hang included, into no status."""

from __future__ import annotations

import asyncio
from types import SimpleNamespace

import pytest
from tide_loom_cli.models import StatusResult
from tide_loom_cli.session.errors import SessionNotFoundError


class Client:
    """A session client whose `send` records its call and answers `reply` (or raises it)."""

    def __init__(self, reply) -> None:
        self.reply = reply
        self.sends: list[tuple] = []

    async def send(self, action, **kwargs):
        self.sends.append((action, kwargs))
        if isinstance(self.reply, BaseException):
            raise self.reply
        if self.reply == "hang":
            await asyncio.Event().wait()
        return self.reply


@pytest.fixture
def server(portal, monkeypatch):
    """`ensure_browser_server` replaced: records its calls, then gives `client` or raises."""
    state = SimpleNamespace(calls=[], client=Client(SimpleNamespace(ok=True, data=None)), perf=[])

    async def ensure(browser_key, **kwargs):
        state.calls.append((browser_key, kwargs))
        if isinstance(state.client, BaseException):
            raise state.client
        if state.client == "hang":
            await asyncio.Event().wait()
        return state.client

    monkeypatch.setattr(portal, "ensure_browser_server", ensure)
    monkeypatch.setattr(
        portal, "_log_perf", lambda stage, start, **extra: state.perf.append((stage, extra))
    )
    return state


def send(portal, **overrides):
    keywords = {
        "session_name": "work",
        "browser_key": "key-1",
        "params": {"url": "about:blank"},
        "intent": None,
        "meta": {"auto_dialog": True},
        "timeout": None,
    }
    return portal._send_open_ipc(**{**keywords, **overrides})


async def test_open_is_sent_after_the_server_is_ensured(portal, server):
    response = SimpleNamespace(ok=False)
    server.client = Client(response)
    assert await send(portal) is response
    assert server.calls == [
        ("key-1", {"session_name": "work", "server_env": None, "lock_already_held": True})
    ]
    assert server.client.sends == [
        ("open", {"params": {"url": "about:blank"}, "intent": None, "meta": {"auto_dialog": True}})
    ]
    assert server.perf == [
        ("ensure_browser_server", {"session_name": "work", "browser_key": "key-1"}),
        ("open_ipc_send", {"session_name": "work", "browser_key": "key-1", "ok": False}),
    ]


@pytest.mark.parametrize(("timeout", "sent"), [(None, None), (0, 0), (30.0, 30.0)])
async def test_a_timeout_is_sent_only_when_given(portal, server, timeout, sent):
    await send(portal, timeout=timeout, request_env={"A": "1"})
    [(_, keywords)] = server.client.sends
    assert keywords.get("timeout", None) == sent and (("timeout" in keywords) is (sent is not None))
    assert list(keywords)[:3] == ["params", "intent", "meta"]
    assert server.calls[0][1]["server_env"] == {"A": "1"}


async def test_a_response_without_ok_is_returned_and_recorded_as_none(portal, server):
    response = object()
    server.client = Client(response)
    assert await send(portal) is response
    assert server.perf[-1] == (
        "open_ipc_send",
        {"session_name": "work", "browser_key": "key-1", "ok": None},
    )


@pytest.mark.parametrize(
    ("failing", "records"), [("ensure", []), ("send", ["ensure_browser_server"])]
)
async def test_failures_pass_with_the_records_written_so_far(portal, server, failing, records):
    error = ConnectionRefusedError("refused")
    if failing == "ensure":
        server.client = error
    else:
        server.client = Client(error)
    with pytest.raises(ConnectionRefusedError):
        await send(portal)
    assert [stage for stage, _ in server.perf] == records


def probe(portal):
    return portal._open_status_if_available(browser_key="key-1", session_name="work")


@pytest.mark.parametrize(
    "data",
    [None, {}, {"session_name": "work", "browser_state": "running"}],
)
async def test_probe_builds_the_status_from_the_reply(portal, server, data):
    server.client = Client(SimpleNamespace(ok=True, data=data))
    status = await probe(portal)
    assert isinstance(status, StatusResult)
    assert status.model_dump(exclude_unset=True) == (data or {})
    assert server.calls == [("key-1", {"session_name": "work", "connect_only": True})]
    assert server.client.sends == [("_route_status", {"timeout": 2.0})]


@pytest.mark.parametrize(
    "unavailable",
    [
        SessionNotFoundError("no server"),
        ConnectionRefusedError("refused"),
        FileNotFoundError("no socket"),
        OSError("broken pipe"),
        TimeoutError(),
    ],
)
@pytest.mark.parametrize("where", ["connect", "reply"])
async def test_probe_unavailable_is_no_status(portal, server, unavailable, where):
    if where == "connect":
        server.client = unavailable
    else:
        server.client = Client(unavailable)
    assert await probe(portal) is None


@pytest.mark.parametrize(
    "reply",
    [
        SimpleNamespace(ok=False, data={"session_name": "work"}),
        SimpleNamespace(ok=True, data={"unknown_field": 1}),
        SimpleNamespace(ok=True, data=[("session_name", "work")]),
        SimpleNamespace(ok=True),
    ],
)
async def test_probe_reply_that_gives_no_status(portal, server, reply):
    server.client = Client(reply)
    assert await probe(portal) is None


async def test_probe_reply_without_ok_is_an_error(portal, server):
    server.client = Client(object())
    with pytest.raises(AttributeError):
        await probe(portal)


async def test_probe_other_failures_pass(portal, server):
    server.client = RuntimeError("launcher broke")
    with pytest.raises(RuntimeError, match="launcher broke"):
        await probe(portal)


@pytest.mark.parametrize("where", ["connect", "reply"])
async def test_a_hanging_probe_is_bounded(portal, server, monkeypatch, where):
    waits = []

    class Clock:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        def wait_for(self, awaitable, timeout):
            waits.append(timeout)
            return asyncio.wait_for(awaitable, 0.01)

    monkeypatch.setattr(portal, "asyncio", Clock())
    server.client = "hang" if where == "connect" else Client("hang")
    assert await probe(portal) is None
    assert waits == [2.0]
