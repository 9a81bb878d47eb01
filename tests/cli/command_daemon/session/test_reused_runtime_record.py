"""An open that reuses a session's running browser writes the browser's runtime record only for
what changed: a new URL is recorded before the answer, the same URL again leaves the file alone."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.server.browser_host import BrowserHost, _RunningBrowser
from tide_loom_kernel.infrastructure.runtime.process_util import process_start_time

KEY = "stealth:b1"
FIRST_URL = "https://example.org/first"


@pytest.fixture
def host(tmp_path: Path) -> BrowserHost:
    """A session's browser host whose running browser is this test's own process."""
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
        cdp_port=9222,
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
