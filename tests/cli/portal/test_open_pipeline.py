"""One open through the entry and the locked pipeline with an in-process host: the timing records
and their fields, the registry's marks, the reuse decision, an error answer, the status probe,
and the order in which the guards are taken and given back."""

from __future__ import annotations

import pytest
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.errors import CLIMissingSessionOptionError
from tide_loom_cli.models import ErrorResponse, OpenResult

KEY = "stealth:b1"
PIPELINE = [
    ("open_params", ["session_name", "browser_id", "browser_type"]),
    ("sync_stealth_proxy_if_needed", ["session_name", "browser_id"]),
    ("browser_key", ["session_name", "browser_key"]),
    ("acquire_browser_lifecycle_lock", ["session_name", "browser_key"]),
    ("reuse_policy_check", ["session_name", "browser_key", "reuse_policy"]),
    ("mark_open_pending", ["session_name", "browser_key"]),
    ("ensure_browser_server", ["session_name", "browser_key"]),
    ("open_ipc_send", ["session_name", "browser_key", "ok"]),
    ("send_open_ipc", ["session_name", "browser_key", "ok"]),
    ("normalize_open_response", ["session_name", "result_type"]),
    ("open_status_if_available", ["session_name", "browser_key", "has_status"]),
    ("mark_open_running", ["session_name", "browser_key"]),
    ("open_browser_locked", ["session_name", "browser_key", "result_type"]),
    ("release_browser_lifecycle_lock", ["session_name", "browser_key"]),
]
ENTRY_BEFORE = [
    ("trigger_package_prefetch", []),
    ("open_command_semaphore", []),
    ("session_open_lock", ["session_name"]),
]
ENTRY_AFTER = [("open_browser", ["session_name", "result_type"])]


def fields_of(host) -> list[tuple[str, list[str]]]:
    return [(stage, list(fields)[2:]) for stage, fields in host.perf]


async def test_a_successful_open_writes_every_record_in_order(portal, open_host, guards_free):
    result = await portal.open_browser(open_host.request(url="https://example.org/"))

    assert isinstance(result, OpenResult) and result.browser_pid == 4242
    assert fields_of(open_host) == ENTRY_BEFORE + PIPELINE + ENTRY_AFTER
    records = dict(open_host.perf)
    assert records["open_params"]["browser_type"] == "stealth"
    assert records["send_open_ipc"]["ok"] is True
    assert records["normalize_open_response"]["result_type"] == "OpenResult"
    assert records["open_status_if_available"]["has_status"] is False
    assert records["open_browser"] == {
        "stage": "open_browser",
        "elapsed_ms": records["open_browser"]["elapsed_ms"],
        "session_name": "work",
        "result_type": "OpenResult",
    }
    row = SessionRegistry().get_open(KEY)
    assert (row.state, row.session_name, row.url, row.status) == (
        "running",
        "work",
        "https://example.org/",
        None,
    )
    assert (row.proxy_type, row.proxy_region) == (0, "us")
    assert guards_free()


async def test_a_reachable_status_goes_to_the_running_mark(portal, open_host):
    open_host.status_reachable = True
    await portal.open_browser(open_host.request())
    assert dict(open_host.perf)["open_status_if_available"]["has_status"] is True
    assert SessionRegistry().get_open(KEY).status["session_name"] == "work"


@pytest.mark.parametrize(("forced", "policy"), [(True, "fresh"), (False, "allow")])
async def test_the_reuse_decision_sets_the_policy_sent(portal, open_host, forced, policy):
    open_host.force_fresh = forced
    await portal.open_browser(open_host.request())
    record = dict(open_host.perf)["reuse_policy_check"]
    assert (record["reuse_policy"], record["browser_key"]) == (policy, KEY)
    assert ("send", policy) in open_host.events


async def test_an_error_answer_is_recorded_reconciled_and_returned(portal, open_host, guards_free):
    answer = open_host.refusal("no such plan")
    open_host.open_answers = [answer]

    result = await portal.open_browser(open_host.request())

    assert isinstance(result, ErrorResponse)
    assert (result.error, result.error_code, result.error_name) == ("no such plan", 3, "REFUSED")
    stages = [stage for stage, _ in ENTRY_BEFORE + PIPELINE[:10]]
    assert open_host.stages() == [*stages, "release_browser_lifecycle_lock", "open_browser"]
    assert dict(open_host.perf)["open_browser"]["result_type"] == "ErrorResponse"
    row = SessionRegistry().get_open(KEY)
    assert (row.state, row.error) == ("failed", "no such plan")
    # Reconciled while the browser's lock is still held.
    names = [event[0] for event in open_host.events]
    assert open_host.calls()[-1] == ("reconcile", "work", KEY)
    assert names.index("reconcile") < names.index("released")
    assert guards_free()


@pytest.mark.parametrize("globals_", [None, {}, {"session": ""}, {"session": None}])
async def test_an_open_without_a_session_takes_no_lock(portal, open_host, globals_):
    request = {"command_params": {"browser_id": "b1"}}
    if globals_ is not None:
        request["globals"] = globals_

    result = await portal.open_browser(request)

    assert result.error == (
        "--session <name> is required. Specify a session name to identify this browser session."
    )
    code = CLIMissingSessionOptionError("x").error_code
    assert (result.error_code, result.error_name) == (code, "CLI_MISSING_SESSION_OPTION")
    assert open_host.stages() == [
        "trigger_package_prefetch",
        "open_command_semaphore",
        "open_browser",
    ]
    assert dict(open_host.perf)["open_browser"]["session_name"] == ""
    assert open_host.calls() == [("reconcile", "", "")]
    assert portal._SESSION_OPEN_LOCKS == {} and portal._BROWSER_LIFECYCLE_LOCKS == {}


async def test_a_session_number_is_its_text(portal, open_host):
    await portal.open_browser(open_host.request(session=7))
    assert list(portal._SESSION_OPEN_LOCKS) == ["7"]
    assert SessionRegistry().get_open(KEY).session_name == "7"


async def test_guards_are_taken_in_order_and_given_back_in_reverse(portal, open_host, guards_free):
    await portal.open_browser(open_host.request())

    semaphore = portal._OPEN_COMMAND_SEMAPHORE
    [session_lock] = portal._SESSION_OPEN_LOCKS.values()
    [lifecycle_lock] = portal._BROWSER_LIFECYCLE_LOCKS.values()
    names = {id(semaphore): "semaphore", id(session_lock): "session", id(lifecycle_lock): "browser"}
    steps = [
        f"{event[0]} {names[id(event[1])]}" if event[0] in ("acquired", "released") else event[0]
        for event in open_host.events
    ]
    assert steps == [
        "acquired semaphore",
        "acquired session",
        "open_params",
        "sync_proxy",
        "acquired browser",
        "reuse_check",
        "ensure",
        "send",
        "probe",
        "released browser",
        "released session",
        "released semaphore",
    ]
    [ensure] = [event for event in open_host.events if event[0] == "ensure"]
    assert ensure[2]["lock_already_held"] is True
    assert guards_free()


async def test_an_unmapped_error_passes_after_the_release(portal, open_host, guards_free, settle):
    open_host.open_answers = [RuntimeError("server bug")]

    with pytest.raises(RuntimeError, match="server bug"):
        await portal.open_browser(open_host.request())

    assert open_host.stages()[-1] == "release_browser_lifecycle_lock"
    assert [event[0] for event in open_host.calls()] == ["open_params", "sync_proxy",
        "reuse_check", "ensure", "send"]  # fmt: skip
    assert guards_free()
    # Not answered, but not left pending either: marked failed with the error's text.
    row = SessionRegistry().get_open(KEY)
    assert (row.state, row.error) == ("failed", "server bug")
    await settle()
    assert ("reconcile", "work", KEY) in open_host.calls()
    # The next open of the same session and browser goes on at once.
    assert isinstance(await portal.open_browser(open_host.request()), OpenResult)


async def test_a_failing_lock_record_does_not_keep_the_lock(
    portal, open_host, monkeypatch, guards_free
):
    def log_perf(logger, message, fields):
        if fields["stage"] == "acquire_browser_lifecycle_lock":
            raise RuntimeError("log sink gone")
        open_host.perf.append((fields["stage"], fields))

    monkeypatch.setattr(portal, "log_perf", log_perf)

    with pytest.raises(RuntimeError, match="log sink gone"):
        await portal.open_browser(open_host.request())

    assert open_host.stages()[-1] == "release_browser_lifecycle_lock"
    assert guards_free()
