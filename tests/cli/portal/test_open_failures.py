"""What a failed open answers: the client's own errors, invalid arguments and every kind of
operating-system error as error results (recorded and reconciled), the one fresh retry, which
is made only after a failure of the session server itself, and errors that pass."""

from __future__ import annotations

import pytest
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.error_codes import CLIErrorCode, cli_error_name
from tide_loom_cli.errors import BrowserLifecycleLockTimeoutError
from tide_loom_cli.models import ErrorResponse, OpenResult
from tide_loom_cli.registry.errors import RegistryBrowserNotFoundError

KEY = "stealth:b1"
COMMUNICATION = CLIErrorCode.SESSION_COMMUNICATION_FAILED
OS_ERRORS = [
    ConnectionRefusedError("refused"),
    FileNotFoundError("no socket"),
    ConnectionResetError("hung up"),
    OSError("broken pipe"),
    TimeoutError("no answer"),
]
RETRIED = "Retrying browser open with fresh browser after session communication failure"
SKIPPED = (
    "Skipping fresh browser retry after communication failure because session server is still "
    "reachable"
)


def sends(host) -> list[str]:
    return [event[1] for event in host.calls() if event[0] == "send"]


def messages(caplog) -> list[str]:
    return [
        r.getMessage() for r in caplog.records if r.name == "tide_loom_cli.command_daemon.portal"
    ]


@pytest.mark.parametrize("error", OS_ERRORS, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("fail_at", ["ensure", "send"])
async def test_a_session_server_failure_is_retried_fresh(portal, open_host, caplog, error, fail_at):
    caplog.set_level("INFO", logger="tide_loom_cli.command_daemon.portal")
    open_host.fail_at = fail_at
    open_host.open_answers = [error]

    result = await portal.open_browser(open_host.request())

    assert isinstance(result, OpenResult) and result.browser_reuse_policy == "fresh"
    assert sends(open_host) == (["fresh"] if fail_at == "ensure" else ["allow", "fresh"])
    # The first attempt was recorded failed and reconciled before the retry began.
    calls = open_host.calls()
    reconcile = calls.index(("reconcile", "work", KEY))
    assert ("probe", KEY) == calls[reconcile + 1]
    assert messages(caplog) == [RETRIED]
    record = [r for r in caplog.records if r.getMessage() == RETRIED][0]
    assert (record.browser_id, record.browser_type) == ("b1", "stealth")
    assert record.error == f"Session communication error: {error}"
    assert SessionRegistry().get_open(KEY).state == "running"
    assert open_host.stages().count("open_params") == 2
    assert open_host.stages().count("open_browser") == 1


@pytest.mark.parametrize("error", OS_ERRORS, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize(
    "case", ["chrome", "already fresh", "forced fresh", "server reachable", "local step"]
)
async def test_a_communication_failure_without_retry(portal, open_host, caplog, error, case):
    caplog.set_level("INFO", logger="tide_loom_cli.command_daemon.portal")
    command = {}
    request_policy = None
    key = KEY
    if case == "chrome":
        command["browser_type"] = "chrome"
        key = "chrome:b1"
    elif case == "already fresh":
        request_policy = "fresh"
    elif case == "forced fresh":
        open_host.force_fresh = True
    elif case == "server reachable":
        open_host.status_reachable = True
    request = open_host.request(**command)
    if request_policy:
        request["browser_reuse_policy"] = request_policy
    if case == "local step":
        # A disk error after the key: the browser is not to blame.
        def failing_reuse_check(*, browser_key, open_params):
            raise error

        portal._should_force_fresh_browser_reuse_policy = failing_reuse_check
    else:
        open_host.open_answers = [error]

    result = await portal.open_browser(request)

    assert isinstance(result, ErrorResponse)
    assert result.error == f"Session communication error: {error}"
    assert (result.error_code, result.error_name) == (COMMUNICATION, cli_error_name(COMMUNICATION))
    assert result.error_data is None
    assert len(sends(open_host)) == (0 if case == "local step" else 1)
    assert messages(caplog) == ([SKIPPED] if case == "server reachable" else [])
    row = SessionRegistry().get_open(key)
    assert (row.state, row.error) == ("failed", result.error)
    assert ("reconcile", "work", key) in open_host.calls()


async def test_a_retried_open_that_fails_again_is_not_retried_again(portal, open_host, caplog):
    caplog.set_level("INFO", logger="tide_loom_cli.command_daemon.portal")
    open_host.open_answers = [ConnectionResetError("first"), ConnectionResetError("second")]

    result = await portal.open_browser(open_host.request(private=True))

    assert result.error == "Session communication error: second"
    assert sends(open_host) == ["allow", "fresh"]
    assert messages(caplog) == [RETRIED]
    assert SessionRegistry().get_open("stealth:b1@work").error == result.error


@pytest.mark.parametrize(
    ("error", "code", "name"),
    [
        (RegistryBrowserNotFoundError("Browser b1 not found."), None, None),
        (ValueError("Missing argument BROWSER_ID."), CLIErrorCode.CLI_INVALID_ARGUMENT, None),
        (FileNotFoundError("registry file gone"), COMMUNICATION, None),
    ],
    ids=["client error", "ValueError", "OSError"],
)
async def test_a_parse_failure_is_answered_unrecorded(portal, open_host, error, code, name):
    open_host.parse_error = error

    result = await portal.open_browser(open_host.request())

    if isinstance(error, RegistryBrowserNotFoundError):
        code, name = error.error_code, cli_error_name(error.error_code)
        assert result.error == error.message
    else:
        name = cli_error_name(code)
        assert result.error.endswith(str(error))
    assert (result.error_code, result.error_name) == (code, name)
    # No parameters, no key: nothing recorded, the reconciliation gets an empty key, no retry.
    assert SessionRegistry().session_opens("work") == []
    assert open_host.calls()[-1] == ("reconcile", "work", "")
    assert sends(open_host) == []


async def test_a_client_error_keeps_its_own_name_and_data(portal, open_host):
    error = RegistryBrowserNotFoundError("Browser b1 not found.")
    error.error_name = ""
    error.error_data = {"browser_id": "b1"}
    open_host.open_answers = [error]

    result = await portal.open_browser(open_host.request())

    assert (result.error, result.error_name, result.error_data) == (
        "Browser b1 not found.",
        "",
        {"browser_id": "b1"},
    )
    assert SessionRegistry().get_open(KEY).state == "failed"


async def test_a_lifecycle_lock_timeout_is_answered_and_recorded(portal, open_host, fast_clock):
    fast_clock(portal, bound_scale=0.002)  # the lock wait, meant to run out, shortened
    portal._open_command_semaphore()  # this loop's tables, before the lock is taken
    held = portal._browser_lifecycle_lock(KEY)
    await held.acquire()
    try:
        result = await portal.open_browser(open_host.request())
    finally:
        held.release()

    timeout = BrowserLifecycleLockTimeoutError("x")
    assert result.error == f"Timed out waiting for browser lifecycle lock: {KEY}"
    assert result.error_code == timeout.error_code
    assert open_host.stages() == [
        "trigger_package_prefetch",
        "open_command_semaphore",
        "session_open_lock",
        "open_params",
        "sync_stealth_proxy_if_needed",
        "browser_key",
        "open_browser",
    ]
    row = SessionRegistry().get_open(KEY)
    assert (row.state, row.error) == ("failed", result.error)
    assert sends(open_host) == []


def retry(portal, open_params, **keywords):
    return portal._retry_open_with_fresh_after_communication_failure(
        params=keywords.pop("params", {}), open_params=open_params, error="e", **keywords
    )


async def test_the_retry_copies_the_request_and_leaves_it_as_it_was(portal, open_host):
    request = open_host.request()
    request["browser_reuse_policy"] = "allow"
    open_params = portal._open_params(request, session_name="work")

    result = await retry(portal, open_params, params=request, browser_key=KEY, session_name="work")

    assert result.browser_reuse_policy == "fresh" and request["browser_reuse_policy"] == "allow"
    assert sends(open_host) == ["fresh"]


@pytest.mark.parametrize(("browser_key", "session_name"), [(None, "work"), (KEY, ""), ("", "work")])
async def test_without_a_key_or_a_name_the_retry_skips_the_probe(
    portal, open_host, caplog, browser_key, session_name
):
    caplog.set_level("INFO", logger="tide_loom_cli.command_daemon.portal")
    open_host.status_reachable = True
    open_params = portal._open_params(open_host.request(), session_name="work")

    result = await retry(
        portal,
        open_params,
        params=open_host.request(),
        browser_key=browser_key,
        session_name=session_name,
    )

    # A reachable server would have stopped the retry: the probe was skipped, the open retried.
    assert result.browser_reuse_policy == "fresh"
    assert messages(caplog)[0] == RETRIED
    # No probe before the retried pipeline (which probes after its own open).
    names = [event[0] for event in open_host.calls()]
    assert "probe" not in names[: names.index("open_params")]
