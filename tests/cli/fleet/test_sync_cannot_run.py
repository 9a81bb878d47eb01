"""When the stealth browsers cannot be brought up to date with the server, the command says so on
one line of stderr and why: `browser list` still lists what the registry holds and succeeds; a
`browser create` of a stealth browser fails on that line's reason, without a traceback."""

from __future__ import annotations

import pytest
from support.command_line import local_registry
from support.console_script import run_console_script
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.registry import compute_api_key_hash
from tide_loom_kernel.standin.server import Answer

from .conftest import API_KEY

NOT_UP_TO_DATE = "Stealth browsers were not brought up to date with the server: "

# (environment, what the one line names as the reason)
UNUSABLE_SETTINGS = [
    ({"TIDE_LOOM_SERVER_URL": "notaurl"}, "TIDE_LOOM_SERVER_URL"),
    ({"TIDE_LOOM_LISTING_TIMEOUT": "abc"}, "TIDE_LOOM_LISTING_TIMEOUT"),
    ({"TIDE_LOOM_LISTING_TIMEOUT": "-1"}, "TIDE_LOOM_LISTING_TIMEOUT"),
    ({"TIDE_LOOM_LISTING_TIMEOUT": "nan"}, "TIDE_LOOM_LISTING_TIMEOUT"),
    ({"TIDE_LOOM_LISTING_TIMEOUT": "inf"}, "TIDE_LOOM_LISTING_TIMEOUT"),
    ({"TIDE_LOOM_HTTP_TIMEOUT": "nan"}, "TIDE_LOOM_HTTP_TIMEOUT"),
]


@pytest.fixture
def listed_locally(fleet, server_account):
    """The ids of a stealth browser the registry holds and of a chrome browser."""
    remote = server_account.browser_resources.add(name="remote")
    registry = local_registry()
    registry.create_browser(type=BrowserType.STEALTH, name="remote", remote_browser_id=remote,
                            api_key_hash=compute_api_key_hash(API_KEY))  # fmt: skip
    return [remote, registry.create_browser(type=BrowserType.CHROME, name="local").id]


def the_one_line(stderr: str) -> str:
    lines = [line for line in stderr.splitlines() if NOT_UP_TO_DATE in line]
    assert len(lines) == 1, stderr
    return lines[0]


def test_a_silent_server_is_named_after_the_listing_wait(listed_locally, server_account):
    server_account.set_answer("browser_list", Answer.hang())
    outcome = run_console_script("browser", "list", env={"TIDE_LOOM_LISTING_TIMEOUT": "0.3"})
    assert outcome.exit_code == 0, outcome.stderr
    assert sorted(b["id"] for b in outcome.answer["browsers"]) == sorted(listed_locally)
    assert outcome.stderr.splitlines() == [the_one_line(outcome.stderr)]
    assert "no answer within 0.3 s" in outcome.stderr


@pytest.mark.parametrize("verbose", [[], ["--verbose"]], ids=["quiet", "verbose"])
def test_a_first_run_waits_on_a_silent_server_once(fleet, server_account, verbose):
    """The new registry's seeding and the sync after it ask for the same list: a server that
    did not give it to the first is not waited on a second time."""
    server_account.browser_resources.add(name="remote")
    server_account.set_answer("browser_list", Answer.hang())
    # Long enough for the listing to reach the server on a loaded machine before it runs out.
    outcome = run_console_script(*verbose, "browser", "list",
                                 env={"TIDE_LOOM_LISTING_TIMEOUT": "5"})  # fmt: skip
    assert outcome.exit_code == 0, outcome.stderr
    assert outcome.answer == {"browsers": [], "total": 0}
    assert len(server_account.browser_resources.received("browser_list")) == 1
    line = the_one_line(outcome.stderr)
    assert line.endswith(
        "with the server: it did not list its browsers: GET /v2/browser: no answer within 5 s; "
        "raise TIDE_LOOM_LISTING_TIMEOUT if the server is slow"
    )
    if verbose:  # the seeding says it went without the server's browsers
        assert "First-run seeding from the server skipped: it did not list" in outcome.stderr
    else:
        assert outcome.stderr.splitlines() == [line]


@pytest.mark.parametrize("verbose", [[], ["--verbose"]], ids=["quiet", "verbose"])
@pytest.mark.parametrize("env, reason", UNUSABLE_SETTINGS)
def test_unusable_server_settings_are_named(listed_locally, env, reason, verbose):
    outcome = run_console_script(*verbose, "browser", "list", env=env)
    assert outcome.exit_code == 0, outcome.stderr
    assert sorted(b["id"] for b in outcome.answer["browsers"]) == sorted(listed_locally)
    line = the_one_line(outcome.stderr)
    assert line.startswith("WARNING ") and reason in line
    if not verbose:  # --verbose adds the debug records, the traceback among them
        assert outcome.stderr.splitlines() == [line]


def test_a_refused_listing_is_named(listed_locally, server_account):
    server_account.set_answer("browser_list", Answer.fail(503, "down for maintenance"))
    outcome = run_console_script("browser", "list")
    assert outcome.exit_code == 0, outcome.stderr
    assert "down for maintenance" in the_one_line(outcome.stderr)


@pytest.mark.parametrize("env, reason", UNUSABLE_SETTINGS)
def test_a_stealth_create_fails_on_the_reason_without_a_traceback(fleet, server_account, env,
                                                                  reason):  # fmt: skip
    outcome = run_console_script("browser", "create", "--type", "stealth", "--name", "new",
                                 "--desc", "", env=env)  # fmt: skip
    assert outcome.exit_code == 1, outcome.stdout
    assert outcome.answer["error_name"] == "REGISTRY_KERNEL_BRIDGE_FAILED"
    assert reason in outcome.answer["error"] and "\n" not in outcome.answer["error"]
    assert reason in the_one_line(outcome.stderr)
    assert "Traceback" not in outcome.stderr
    assert server_account.browser_resources.received("browser_create") == []
