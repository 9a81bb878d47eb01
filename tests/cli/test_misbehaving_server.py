"""A server whose answer no client can use: a redirect loop, headers past what the HTTP library
reads, an answer that inflates past the bound, a connection reset, or a success whose answer
cannot be read. Every command that asks it ends in the same line for the same fault, whichever
of the host's clients made the call."""

from __future__ import annotations

import pytest
from support.command_line import run_cli
from support.console_script import run_console_script
from tide_loom_kernel.infrastructure.api.http_client import MAX_ANSWER_BYTES
from tide_loom_kernel.standin.server import Answer

WAITS = {"TIDE_LOOM_HTTP_TIMEOUT": "30", "TIDE_LOOM_LISTING_TIMEOUT": "30"}


def _loop(base_url: str, path: str) -> str:
    return (
        f": redirected in a loop, to {base_url}{path}; check that server_url is the tide-loom "
        "server's address"
    )


FAULTS = {
    "redirect-loop": (Answer.redirect_loop(), _loop),
    "long-headers": (
        Answer.long_headers(),
        lambda base_url, path: ": the server's answer headers are over 102400 bytes; refused",
    ),
    "inflating": (
        Answer.inflating(),
        lambda base_url, path: f": the server's answer is over {MAX_ANSWER_BYTES} bytes; refused",
    ),
    "reset": (
        Answer.reset(),
        lambda base_url, path: " failed: the connection was reset before the answer came",
    ),
}
# A success whose answer cannot be read: the server acted all the same.
UNREADABLE = {
    "cut-short": Answer.cut_short(),  # its Content-Length ends it half-way through
    "html-page": Answer.acted(200, "<html><body>Welcome</body></html>"),
}


def _stealth_browser() -> str:
    created = run_cli("browser", "create", "--type", "stealth", "--name", "shop", "--desc", "",
                      "--dynamic-proxy", "us")  # fmt: skip
    assert created.exit_code == 0, created.stdout
    return created.answer["id"]


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize(
    "route, method, path, argv, failed",
    [
        ("browser_list", "GET", "/v2/browser", ["browser", "list"], False),
        ("browser_create", "POST", "/v2/browser",
         ["browser", "create", "--type", "stealth", "--name", "second", "--desc", "",
          "--dynamic-proxy", "us"], True),
        ("browser_update", "PUT", "/v2/browser/{id}", ["browser", "update", "{id}", "--name", "r"],
         True),
        ("browser_delete", "DELETE", "/v2/browser/{id}", ["browser", "delete", "{id}"], True),
        ("proxy_regions", "GET", "/v2/proxy/regions", ["proxy", "regions"], True),
    ],
    ids=["list", "create", "update", "delete", "proxy-regions"],
)  # fmt: skip
def test_each_command_names_the_fault_in_one_line(account, fault, route, method, path, argv,
                                                  failed):  # fmt: skip
    browser_id = _stealth_browser()
    answer, worded = FAULTS[fault]
    path = path.format(id=browser_id)
    account.set_answer(route, answer)

    result = run_console_script(*(word.format(id=browser_id) for word in argv), env=WAITS)

    line = f"{method} {path}{worded(account.base_url, path)}"
    assert result.exit_code == (1 if failed else 0), result.stderr
    shown = result.answer["error"] if failed else result.stderr
    assert line in shown
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("fault", FAULTS)
def test_an_open_goes_on_and_names_the_fault_of_its_proxy_push(portal, account, sessions, fault):
    browser_id = _stealth_browser()
    answer, worded = FAULTS[fault]
    account.set_answer("browser_update", answer)
    sessions.used.add("work")

    opened = run_console_script(
        "--session", "work", "browser", "open", browser_id, "about:blank", env=WAITS
    )

    assert opened.exit_code == 0, opened.stderr
    path = f"/v2/browser/{browser_id}"
    assert f"Failed to sync stealth proxy {browser_id} before open" in opened.stderr
    assert f"PUT {path}{worded(account.base_url, path)}" in opened.stderr


@pytest.mark.parametrize("fault", [*FAULTS, *UNREADABLE])
def test_a_create_whose_answer_cannot_be_read_leaves_nothing_on_the_server(account, fault):
    """The server may have made the browser before its answer went wrong: as for an answer
    lost on the way, the create removes what it made and the name is free again."""
    first = _stealth_browser()
    answer = FAULTS[fault][0] if fault in FAULTS else UNREADABLE[fault]
    account.set_answer("browser_create", answer, times=1)

    failed = run_console_script("browser", "create", "--type", "stealth", "--name", "second",
                                "--desc", "", env=WAITS)  # fmt: skip

    assert failed.exit_code == 1, failed.stderr
    if fault in UNREADABLE:  # broken off after the server acted, as an oversized answer is
        assert failed.answer["error_name"] == "SERVER_UNREACHABLE"
    assert account.browser_resources.ids() == [first]
    again = run_console_script("browser", "create", "--type", "stealth", "--name", "second",
                               "--desc", "", env=WAITS)  # fmt: skip
    assert again.exit_code == 0, again.stderr
