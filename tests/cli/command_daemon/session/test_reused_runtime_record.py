"""An open that reuses a session's running browser writes the browser's runtime record only for
what changed: a new URL is recorded before the answer, in place on the server's loop while the
record's lock is free, the same URL again leaves the file alone."""

from __future__ import annotations

import asyncio
import fcntl
import os
from pathlib import Path

import pytest
from support.polling import eventually
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.server import browser_host
from tide_loom_cli.session.server.browser_host import BrowserHost, _RunningBrowser
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time

KEY = "stealth:b1"
FIRST_URL = "https://example.org/first"


@pytest.fixture
def host(tmp_path: Path, http_server) -> BrowserHost:
    """A session's browser host whose running browser is this test's own process, its DevTools
    endpoint answering as a browser's does."""
    http_server.route("GET", "/json/version", body={"webSocketDebuggerUrl": "ws://127.0.0.1/b"})
    params = OpenParams(url=FIRST_URL, browser_type="stealth", browser_id="b1")
    host = BrowserHost(
        session_name="work",
        server_pid=os.getpid(),
        server_started=process_start_time(os.getpid()),
        server_socket=tmp_path / "s.sock",
        on_browser_change=lambda key: None,
    )
    host._current = _RunningBrowser(
        browser_key=KEY,
        runtime_id=state_store.runtime_id_for(KEY),
        params=params,
        url=FIRST_URL,
        browser_pid=os.getpid(),
        browser_started=process_start_time(os.getpid()),
        gateway_pid=None,
        cdp_port=http_server.port,
        proxy_session_id=None,
    )
    state_store.save_browser_runtime_record(
        host._record(KEY, state_store.runtime_id_for(KEY), params).model_copy(
            update={"browser_state": "running"}
        )
    )
    return host


@pytest.fixture
def record_writes(monkeypatch) -> list[str]:
    """The runtime record files written from now on."""
    written: list[str] = []
    real_write = state_store._write

    def write(record):
        written.append(record.url)
        real_write(record)

    monkeypatch.setattr(state_store, "_write", write)
    return written


@pytest.mark.parametrize(
    "urls, written",
    [
        ([FIRST_URL, FIRST_URL], []),
        (["https://example.org/next", "https://example.org/next"], ["https://example.org/next"]),
        (["https://example.org/next", FIRST_URL], ["https://example.org/next", FIRST_URL]),
    ],
    ids=["same-url", "new-url-then-same", "new-url-then-back"],
)
async def test_a_reused_browser_records_only_a_changed_url(host, record_writes, urls, written):
    for url in urls:
        params = OpenParams(url=url, browser_type="stealth", browser_id="b1")
        result = await host.open(browser_key=KEY, params=params)
        assert (result.reused, result.url) == (True, url)
        assert state_store.load_browser_runtime_record(KEY).url == url
        assert host.status()["url"] == url

    assert record_writes == written


@pytest.fixture
def thread_hops(monkeypatch) -> list[str]:
    """The names of the calls the browser host hands to a worker thread from now on."""
    hops: list[str] = []
    real_to_thread = asyncio.to_thread

    async def to_thread(func, /, *args, **kwargs):
        hops.append(func.__name__)
        return await real_to_thread(func, *args, **kwargs)

    monkeypatch.setattr(browser_host.asyncio, "to_thread", to_thread)
    return hops


async def test_a_new_url_is_recorded_in_place_while_the_record_is_free(host, thread_hops):
    params = OpenParams(url="https://example.org/next", browser_type="stealth", browser_id="b1")
    await host.open(browser_key=KEY, params=params)

    assert thread_hops == []
    assert state_store.load_browser_runtime_record(KEY).url == "https://example.org/next"


async def test_a_record_another_process_holds_is_waited_for_off_the_loop(host, thread_hops):
    """The lock is held through a file of its own, as another process would hold it."""
    lock = os.open(state_store.record_path(KEY).with_suffix(".lock"), os.O_RDWR)
    fcntl.flock(lock, fcntl.LOCK_EX)
    params = OpenParams(url="https://example.org/next", browser_type="stealth", browser_id="b1")
    opening = asyncio.create_task(host.open(browser_key=KEY, params=params))
    try:
        await eventually(lambda: thread_hops == ["update_browser_runtime_record"])
        assert not opening.done()  # the loop stays free meanwhile
    finally:
        os.close(lock)  # the lock goes with the file

    assert (await opening).url == "https://example.org/next"
    assert state_store.load_browser_runtime_record(KEY).url == "https://example.org/next"
