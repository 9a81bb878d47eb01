"""One open from the daemon's side of the host to a running stand-in browser and back: the
session registry's marks, the session server process, the kernel's real start against the
stand-in server, the runtime record, the status probe; then reuse, a fresh browser, refusals,
and a server that dies under its browser."""

from __future__ import annotations

import os
import signal

import pytest
from support.command_line import local_registry
from support.polling import eventually
from tide_loom_cli.command_daemon.session import state_store
from tide_loom_cli.command_daemon.session.queries import runtime_server_stopped
from tide_loom_cli.command_daemon.session.reconcile import reconcile_failed_open
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.command_runner import _browser_key_from_open_params, _normalize_ipc_response
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.error_codes import CLIErrorCode
from tide_loom_cli.models import ErrorResponse, OpenResult, StatusResult
from tide_loom_cli.proxy_signature import normalize_proxy_signature
from tide_loom_cli.session.action_specs import ACTION_SPECS
from tide_loom_cli.session.actions import Action
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.launcher import stop_browser_server
from tide_loom_cli.session.layout import read_server_info
from tide_loom_cli.session.paths import session_paths
from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists
from tide_loom_kernel.standin.server import Answer

SPEC = ACTION_SPECS[Action.OPEN]


@pytest.fixture(autouse=True)
def _recorded_browsers():
    """The browsers these opens name, in the registry as a create leaves them: a server starts
    only a browser whose record is still there."""
    for browser_id in ("b1", "b2"):
        local_registry().create_browser(
            type=BrowserType.STEALTH, name=f"shop {browser_id}", remote_browser_id=browser_id
        )


def _params(**fields) -> OpenParams:
    base = dict(
        url="https://example.org/",
        browser_type="stealth",
        browser_id="b1",
        browser_name="Shop",
        browser_mode="normal",
        proxy_type=0,
        dynamic_proxy="us",
    )
    return OpenParams(**(base | fields))


def _key(params: OpenParams, session_name: str = "work") -> str:
    return _browser_key_from_open_params(
        browser_type=params.browser_type,
        browser_id=params.browser_id,
        params=params.model_dump(),
        session_name=session_name,
    )


async def _open(sessions, params: OpenParams, session_name: str = "work"):
    client = await sessions.client(session_name, _key(params, session_name), server_env={})
    reply = await client.send(
        Action.OPEN.value,
        params=params.model_dump(),
        intent=None,
        meta={"auto_dialog": params.auto_dialog},
        timeout=SPEC.timeout,
    )
    return _normalize_ipc_response(
        reply,
        action_str=Action.OPEN.value,
        session=session_name,
        response_model=SPEC.response,
        output_format="json",
    )


async def _status(sessions, params: OpenParams, session_name: str = "work") -> StatusResult:
    client = await sessions.client(session_name, _key(params, session_name), connect_only=True)
    reply = await client.send("_route_status", timeout=30)
    assert reply.ok
    return StatusResult(**reply.data)


async def test_one_open_end_to_end(sessions, product_server):
    params = _params()
    key = _key(params)
    registry = SessionRegistry()
    registry.mark_open_pending(
        session_name="work",
        browser_key=key,
        browser_type=params.browser_type,
        browser_id=params.browser_id,
        url=params.url,
        proxy_type=params.proxy_type,
        proxy_region=params.dynamic_proxy,
        proxy_url=params.custom_proxy,
        static_proxy_id=params.static_proxy_id,
    )

    result = await _open(sessions, params)

    assert isinstance(result, OpenResult), result
    assert (result.browser_key, result.reused, result.url) == (key, False, params.url)
    assert pid_exists(result.browser_pid) and pid_exists(result.gateway_pid)
    record = state_store.load_browser_runtime_record(key)
    assert (record.browser_state, record.browser_pid, record.cdp_port) == (
        "running",
        result.browser_pid,
        result.cdp_port,
    )
    assert state_store.runtime_is_routable(record) and not runtime_server_stopped(record)
    assert record.proxy_signature_version == 1
    assert (record.proxy_type, record.proxy_region, record.proxy_url, record.static_proxy_id) == (
        normalize_proxy_signature(
            proxy_type=params.proxy_type,
            proxy_region=params.dynamic_proxy,
            proxy_url=params.custom_proxy,
            static_proxy_id=params.static_proxy_id,
        ).as_tuple()
    )
    status = await _status(sessions, params)
    assert (status.browser_state, status.browser_pid, status.url) == (
        "running",
        result.browser_pid,
        params.url,
    )
    running = registry.mark_open_running(
        result=result,
        browser_key=key,
        browser_id=params.browser_id,
        status=status,
        proxy_type=params.proxy_type,
        proxy_region=params.dynamic_proxy,
        proxy_url=params.custom_proxy,
        static_proxy_id=params.static_proxy_id,
    )
    assert (running.state, running.result["browser_pid"]) == ("running", result.browser_pid)

    assert await stop_browser_server("work") is True
    assert not pid_exists(result.browser_pid) and not pid_exists(result.gateway_pid)
    assert state_store.load_browser_runtime_record(key) is None
    assert registry.get_open(key).state == "stopped"


async def test_the_browser_is_reused_until_a_fresh_one_is_asked_for(sessions, product_server):
    first = await _open(sessions, _params())
    again = await _open(sessions, _params(url="https://example.org/next"))

    assert (again.reused, again.browser_pid) == (True, first.browser_pid)
    assert state_store.load_browser_runtime_record(again.browser_key).url.endswith("/next")

    fresh = await _open(sessions, _params(browser_reuse_policy="fresh"))

    assert (fresh.reused, fresh.browser_reuse_policy) == (False, "fresh")
    assert fresh.browser_pid != first.browser_pid
    assert not pid_exists(first.browser_pid) and pid_exists(fresh.browser_pid)


async def test_another_browser_replaces_the_sessions_browser(sessions, product_server):
    first = await _open(sessions, _params())
    other = await _open(sessions, _params(browser_id="b2"))

    assert not pid_exists(first.browser_pid) and pid_exists(other.browser_pid)
    assert state_store.load_browser_runtime_record(first.browser_key) is None
    assert read_server_info(session_paths("work")).browser_key == other.browser_key


async def test_a_start_the_server_refuses(sessions, product_server):
    product_server.set_answer("start_config", Answer.refuse("no such plan"))
    params = _params()

    result = await _open(sessions, params)

    assert isinstance(result, ErrorResponse)
    assert (result.error, result.error_name) == ("no such plan", "START_CONFIG_REQUEST_FAILED")
    assert state_store.load_browser_runtime_record(_key(params)) is None
    assert (await _status(sessions, params)).browser_state == "stopped"


@pytest.mark.parametrize("gone", ["its record", "the registry"])
async def test_a_browser_whose_record_is_gone_is_not_started(sessions, product_server, gone):
    # Gone once the open had read it.
    if gone == "its record":
        local_registry().delete_browser("b1")
    else:
        for suffix in ("", "-wal", "-shm"):
            registry_path().with_name(registry_path().name + suffix).unlink(missing_ok=True)
    params = _params()

    result = await _open(sessions, params)

    assert isinstance(result, ErrorResponse)
    assert (result.error_name, result.error) == (
        "REGISTRY_BROWSER_NOT_FOUND",
        'Browser "b1" not found. Run "tide-loom browser list" to see available browsers.',
    )
    assert product_server.start_config_requests() == []
    assert state_store.load_browser_runtime_record(_key(params)) is None
    assert registry_path().exists() is (gone == "its record")  # none made in its place


async def test_chrome_browsers_are_not_started_here(sessions, product_server):
    result = await _open(sessions, _params(browser_type="chrome", browser_id="c1"))
    assert isinstance(result, ErrorResponse)
    assert result.error_code == CLIErrorCode.COMMAND_UNSUPPORTED
    assert "only stealth browsers" in result.error


async def test_a_browser_running_in_another_session_is_left_there(sessions, product_server):
    mine = await _open(sessions, _params(), "one")

    theirs = await _open(sessions, _params(), "two")

    assert isinstance(theirs, ErrorResponse)
    assert theirs.error_code == CLIErrorCode.REGISTRY_BROWSER_RUNNING
    assert 'already running in session "one"' in theirs.error
    record = state_store.load_browser_runtime_record(mine.browser_key)
    assert (record.session_name, record.browser_pid) == ("one", mine.browser_pid)
    assert pid_exists(mine.browser_pid)


async def test_a_browser_another_session_still_holds_is_not_started_beside_it(
    sessions, product_server
):
    """Its browser gone, the session's server still holds the runtime (and ends it when it
    stops): a start in another session would run beside that, so it is refused, and the session
    that holds it opens it again."""
    mine = await _open(sessions, _params(), "one")
    os.kill(mine.browser_pid, signal.SIGKILL)
    await eventually(lambda: not pid_exists(mine.browser_pid))

    theirs = await _open(sessions, _params(), "two")

    assert isinstance(theirs, ErrorResponse)
    assert theirs.error_code == CLIErrorCode.REGISTRY_BROWSER_RUNNING
    assert 'held by session "one", whose browser has stopped' in theirs.error
    again = await _open(sessions, _params(), "one")
    assert isinstance(again, OpenResult) and pid_exists(again.browser_pid)


async def test_private_browsers_run_once_per_session(sessions, product_server):
    params = _params(private=True, browser_mode="private")
    one = await _open(sessions, params, "one")
    two = await _open(sessions, params, "two")
    assert one.browser_key != two.browser_key
    assert pid_exists(one.browser_pid) and pid_exists(two.browser_pid)


async def test_a_server_that_dies_under_its_browser(sessions, product_server):
    params = _params()
    result = await _open(sessions, params)
    server_pid = read_server_info(session_paths("work")).pid
    os.kill(server_pid, signal.SIGKILL)
    record = state_store.load_browser_runtime_record(result.browser_key)
    await eventually(lambda: not pid_exists(server_pid))

    assert runtime_server_stopped(record)
    # The browser ends with its server.
    await eventually(lambda: not pid_exists(result.browser_pid))
    outcome = await reconcile_failed_open(session_name="work", browser_key=result.browser_key)
    assert outcome.runtime_stopped is True

    replacement = await _open(sessions, params)

    assert isinstance(replacement, OpenResult) and replacement.reused is False
    assert pid_exists(replacement.browser_pid)
