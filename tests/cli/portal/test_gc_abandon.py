"""An open abandoned at each of its waits is freed by one garbage collection, its session lock
exited, as the same code in Python is: what the open keeps across a wait stays visible to the
collector."""

from __future__ import annotations

import asyncio

import pytest
from support.abandon import EnteredBack, Snag, abandon

from .conftest import Client


@pytest.mark.parametrize(
    "step",
    ["open_params", "sync_proxy", "ensure", "send"],
    ids=["parse", "proxy push", "launcher", "open send"],
)
async def test_an_abandoned_open_is_collected(portal, open_host, monkeypatch, step):
    snag, exits = Snag(), []

    async def hold(name):
        if name == step:
            await snag

    monkeypatch.setattr(open_host, "_hold", hold)
    monkeypatch.setattr(portal, "_session_open_lock", lambda session_name: EnteredBack(exits))

    assert await abandon(portal.open_browser(open_host.request()), snag)
    assert exits == ["GeneratorExit"]


async def test_an_open_abandoned_while_its_client_sends_is_collected(
    portal, open_host, monkeypatch
):
    # The session server's client keeps the task that made it, and nothing of the test's own
    # refers to it: only the open's send statement does.
    snag = Snag()

    async def hold(name):
        if name == "send":
            await snag

    def client_of_the_task(client, host):
        client.host, client.task = host, asyncio.current_task()

    monkeypatch.setattr(open_host, "_hold", hold)
    monkeypatch.setattr(Client, "__init__", client_of_the_task)

    assert await abandon(portal.open_browser(open_host.request()), snag)
