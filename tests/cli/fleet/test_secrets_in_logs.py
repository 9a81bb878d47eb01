"""No log record at any level, of any logger, carries a proxy password or the API key through a
gate, a synchronisation and a proxy push, the failing paths included."""

from __future__ import annotations

import logging
from types import SimpleNamespace

from tide_loom_cli.enums import BrowserType
from tide_loom_kernel.standin.server import Answer

from .conftest import API_KEY

PASSWORD = "planted-proxy-password"
SECRET_URL = f"http://user:{PASSWORD}@proxy.example:8080"


def test_secrets_stay_out_of_every_log_record(fleet, server_account, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("TIDE_LOOM_API_KEY", API_KEY)
    resources = server_account.browser_resources
    kept = resources.add(name="with-proxy", proxy_type=1, proxy=SECRET_URL)
    fleet._require_api_key("browser open")
    registry = fleet._get_registry()
    fleet._sync_stealth_from_server(registry)
    # Malformed entries and a refused push take the logging paths.
    bad = {"browser_id": "", "proxy": SECRET_URL, "proxy_type": 1}
    body = {"success": True, "items": [bad, {"browser_id": "../x", "proxy": SECRET_URL}]}
    server_account.set_answer("browser_list", Answer.reply(200, body), times=1)
    fleet._sync_stealth_from_server(registry)
    browser = SimpleNamespace(id=kept, type=BrowserType.STEALTH, proxy_type=1,
                              custom_proxy=SECRET_URL)  # fmt: skip
    fleet._sync_stealth_proxy_to_server(browser)
    server_account.set_answer("browser_update", Answer.fail(500))
    fleet._sync_stealth_proxy_to_server(browser)
    assert caplog.records, "the failing paths log"
    for record in caplog.records:
        text = caplog.handler.format(record)
        assert PASSWORD not in text and API_KEY not in text, text
