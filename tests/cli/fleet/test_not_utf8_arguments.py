"""Arguments that are not valid UTF-8 (a terminal or script in another encoding) reach the
browser commands as they are typed; they are refused as invalid parameters that show the bytes
typed, not with an encoder's error and a traceback."""

from __future__ import annotations

import pytest
from support.command_line import local_registry
from support.console_script import run_console_script
from tide_loom_cli.enums import BrowserType

NOT_UTF8 = b"caf\xe9"  # Latin-1 text
SHOWN = '"caf\\xe9" is not valid UTF-8 text.'


def existing_browser() -> str:
    return local_registry().create_browser(type=BrowserType.CHROME, name="kept").id


@pytest.mark.parametrize(
    "command",
    [
        lambda _: [b"browser", b"create", b"--type", b"chrome", b"--name", NOT_UTF8,
                   b"--desc", b"x"],
        lambda _: [b"browser", b"create", b"--type", b"chrome", b"--name", b"fine",
                   b"--desc", NOT_UTF8],
        lambda _: [b"browser", b"delete", NOT_UTF8],
        lambda kept: [b"browser", b"update", kept.encode(), b"--name", NOT_UTF8],
        lambda kept: [b"browser", b"import-profile", kept.encode(), NOT_UTF8],
        lambda kept: [b"browser", b"import-profile", NOT_UTF8, b"browser:" + kept.encode()],
    ],
    ids=["create name", "create desc", "delete id", "update name", "import profile id",
         "import browser id"],
)  # fmt: skip
@pytest.mark.parametrize("output_format", [b"json", b"table"])
def test_argument_that_is_not_utf8_is_an_invalid_parameter(fleet, command, output_format):
    kept = existing_browser()
    outcome = run_console_script(b"--format", output_format, *command(kept))
    assert outcome.exit_code == 1, outcome.stdout + outcome.stderr
    assert "Traceback" not in outcome.stderr
    if output_format == b"json":
        assert outcome.answer["error_name"] == "REGISTRY_INVALID_PARAM", outcome.stdout
        assert SHOWN in outcome.answer["error"]
    else:
        assert outcome.stderr.startswith("Error: ") and SHOWN in outcome.stderr
        assert outcome.stderr.rstrip().endswith("[REGISTRY_INVALID_PARAM]")
    assert [b.name for b in local_registry().list_browsers()] == ["kept"]


@pytest.mark.parametrize("option", [b"--name", b"--desc"])
def test_a_stealth_browser_is_refused_before_the_server_is_asked(fleet, server_account, option):
    values = {b"--name": b"bot", b"--desc": b"", option: NOT_UTF8}
    outcome = run_console_script(b"browser", b"create", b"--type", b"stealth",
                                 *(part for pair in values.items() for part in pair))  # fmt: skip
    assert outcome.exit_code == 1, outcome.stdout + outcome.stderr
    assert outcome.answer["error_name"] == "REGISTRY_INVALID_PARAM"
    what = "Browser name" if option == b"--name" else "Browser description"
    assert outcome.answer["error"].startswith(f"{what} {SHOWN}")
    assert "Traceback" not in outcome.stderr
    assert server_account.browser_resources.received() == []
