"""What `--verbose` writes about the product server's requests: the host's own line per request,
with the URL cut down, never the HTTP library's step-by-step trace (the answer's headers, cookies
and redirect targets among it) nor its request lines with whole URLs."""

from __future__ import annotations

import json

from support.console_script import run_console_script


def test_a_verbose_command_logs_one_line_per_server_request(product_server, tide_loom_home):
    tide_loom_home.mkdir(parents=True, exist_ok=True)
    settings = {"api_key": "account-key-1", "server_url": product_server.base_url}
    (tide_loom_home / "settings.json").write_text(json.dumps(settings))

    created = run_console_script(
        "--verbose", "browser", "create", "--type", "stealth", "--name", "shop", "--desc", "",
        "--dynamic-proxy", "us",
    )  # fmt: skip

    assert created.exit_code == 0, created.stderr
    lines = created.stderr.splitlines()
    assert any("POST /v2/browser -> 200" in line for line in lines), lines
    assert [line for line in lines if "httpcore" in line or "httpx" in line] == []
