"""A session's server keeps the settings for reaching the product's server that the open which
started it had (its address, API key, proxies, trusted certificates). A later open in the session
with other such settings is not served by it with the old ones: a server without a browser is
replaced, one whose browser runs is left running and the open refused in one line that names the
command closing the session. No value is shown: a key or a proxy's password stays unwritten."""

from __future__ import annotations

import certifi
import pytest
from support.console_script import run_console_script
from tide_loom_cli.session.layout import read_server_info
from tide_loom_cli.session.paths import session_paths
from tide_loom_kernel.infrastructure.api.kernel_api import START_CONFIG_PATH
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists
from tide_loom_kernel.standin.server import Answer

from .session_commands import URL

SECRET = "proxy-password-42"


def _open(browser_id: str, env: dict[str, str] | None = None):
    return run_console_script("--session", "work", "browser", "open", browser_id, URL, env=env)


def _same_server_spelled_otherwise(product_server) -> str:
    return f"http://localhost:{product_server.port}"


def _start_config_hosts(product_server) -> list[str]:
    return [
        next(v for k, v in request.headers.items() if k.lower() == "host")
        for request in product_server.requests_to(START_CONFIG_PATH)
    ]


@pytest.mark.parametrize("variable", ["TIDE_LOOM_SERVER_URL", "SSL_CERT_FILE"])
def test_a_server_without_a_browser_is_replaced_by_one_with_the_open_s_settings(
    portal, stealth_browser, sessions, product_server, variable
):
    sessions.used.add("work")
    product_server.set_answer("start_config", Answer.fail(500, "not with these settings"))
    refused = _open(stealth_browser)
    assert refused.exit_code == 1, refused.stdout + refused.stderr
    refusing_server = read_server_info(session_paths("work")).pid
    product_server.reset_answers()
    other = _same_server_spelled_otherwise(product_server)
    settings = {"TIDE_LOOM_SERVER_URL": other, "SSL_CERT_FILE": certifi.where()}

    opened = _open(stealth_browser, {variable: settings[variable]})

    assert opened.exit_code == 0, opened.stdout + opened.stderr
    assert read_server_info(session_paths("work")).pid != refusing_server
    assert not pid_exists(refusing_server)
    if variable == "TIDE_LOOM_SERVER_URL":  # the start went where the open said
        assert _start_config_hosts(product_server)[-1] == other.removeprefix("http://")


@pytest.mark.parametrize(
    ("variable", "value", "named"),
    [
        ("TIDE_LOOM_SERVER_URL", None, "the server URL"),  # the same server, spelled otherwise
        ("HTTPS_PROXY", f"http://user:{SECRET}@127.0.0.1:9", "HTTPS_PROXY"),
        ("https_proxy", f"http://user:{SECRET}@127.0.0.1:9", "HTTPS_PROXY"),
        ("SSL_CERT_FILE", certifi.where(), "SSL_CERT_FILE"),
    ],
)
def test_an_open_with_other_settings_leaves_a_running_browser_and_says_how_to_go_on(
    portal, stealth_browser, sessions, product_server, variable, value, named
):
    sessions.used.add("work")
    first = _open(stealth_browser)
    assert first.exit_code == 0, first.stdout + first.stderr
    value = value or _same_server_spelled_otherwise(product_server)

    refused = _open(stealth_browser, {variable: value})

    assert refused.exit_code == 1, refused.stdout + refused.stderr
    message = refused.answer["error"]
    assert "\n" not in message and f"({named})" in message
    assert "tide-loom session close work" in message
    assert SECRET not in refused.stdout + refused.stderr
    assert pid_exists(first.answer["browser_pid"])
    again = _open(stealth_browser)  # with the settings the session has, it is served as ever
    assert (again.answer["reused"], again.answer["browser_pid"]) == (
        True,
        first.answer["browser_pid"],
    )
    server_file = session_paths("work").info.read_text()
    assert SECRET not in server_file and "account-key-1" not in server_file
