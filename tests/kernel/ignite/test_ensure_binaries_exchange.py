"""The binary prefetch's start-configuration exchange against the stand-in server: refusals and
what they clean up, a custom proxy's gateway configuration, the proxy session, and the binaries
planned from the answer (seen as the tasks offered to the daemon's cache, which installs them)."""

import asyncio
import logging
import re

import pytest
from support.polling import eventually
from support.recorders import messages
from tide_loom_kernel.domain.enums import BrowserStatus, ProxyType
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.standin.server import DEFAULT_VERSIONS, Answer

REMOTE = "b-remote"
KERNEL, GATEWAY, RELAY = DEFAULT_VERSIONS["kernel"], DEFAULT_VERSIONS["gateway"], "1.0.0"
TYPES = ("kernel", "gateway", "relay_client")
REMOVED = "Removed local browser artifacts for missing remote browser"
KEPT = "Kept local browser artifacts of a browser in use"


@pytest.fixture
def service(start_service, daemon):
    start_service._config["machine_code"] = "m" * 64
    daemon.serves = set(TYPES)
    return start_service


@pytest.fixture
def browser_dirs(runtime_paths):
    """The browser's local directories, made before the prefetch; `exist()` tells if both do."""
    DirManager(runtime_paths).ensure_browser_dirs(REMOTE)

    class Dirs:
        @staticmethod
        def exist():
            base = runtime_paths.browser_base_dir(REMOTE).exists()
            runtime = runtime_paths.browser_runtime_dir(REMOTE).exists()
            assert base == runtime
            return base

    return Dirs


@pytest.fixture
def lookups(service):
    """The resolver calls of the prefetch, as (method, version)."""
    calls, resolver = [], service._binary_resolver

    class Recording:
        def __getattr__(self, name):
            def call(version):
                calls.append((name, version))
                return getattr(resolver, name)(version)

            return call

    service._binary_resolver = Recording()
    return calls


def assert_refused(result, message):
    assert result.success is False and result.meta is None and result.data is None
    error = result.error
    assert (error.name, error.phase, error.message) == (
        "START_CONFIG_REQUEST_FAILED",
        "fetch_start_config",
        message,
    )
    assert (error.retryable, error.next_action, error.details) == (False, None, None)


START_CONFIG = "POST /v2/kernel/start-config"


@pytest.mark.parametrize(
    ("answer", "message", "removed"),
    [
        (
            Answer.fail(404, "Browser Not Found"),
            f"HTTP 404 {START_CONFIG}: Browser Not Found",
            True,
        ),
        (Answer.fail(500, "database down"), f"HTTP 500 {START_CONFIG}: database down", False),
        (Answer.refuse("browser configuration does not exist"), None, True),
        (Answer.refuse("no plan for you"), None, False),
        (
            Answer.reply(200, {"success": False, "error_message": None}),
            "start-config failed",
            False,
        ),
        (Answer.reply(200, {"success": False, "error_message": ""}), "start-config failed", False),
    ],
    ids=["raises_missing", "raises_other", "refused_missing", "refused_other", "none", "empty"],
)
async def test_refusals(
    service, standin_server, browser_dirs, daemon, records, answer, message, removed
):
    standin_server.set_answer("start_config", answer)

    result = await service.ensure_binaries(REMOTE)

    assert_refused(result, message or answer.message)
    assert browser_dirs.exist() is not removed
    assert (REMOVED in messages(records())) is removed
    assert daemon.offered == [] and standin_server.sessions_closed == []


async def test_a_refusal_naming_a_session_closes_it(service, standin_server):
    refusal = {"success": False, "error_message": "no plan", "session_id": 99}
    standin_server.set_answer("start_config", Answer.reply(200, refusal))

    assert_refused(await service.ensure_binaries(REMOTE), "no plan")
    assert standin_server.sessions_closed == [99]


@pytest.mark.parametrize(
    ("options", "answer", "kind", "version"),
    [
        ({}, {"browser_app_version": ".."}, "kernel", ".."),
        ({}, {"browser_app_version": "", "kernel_version": "a/b"}, "kernel", "a/b"),
        ({"proxy_region": "eu"}, {"gateway_version": "."}, "gateway", "."),
        ({}, {"relay_version": "../relay"}, "relay", "../relay"),
    ],
)
async def test_a_version_that_is_no_plain_name_fails_as_in_a_start(
    service, standin_server, daemon, lookups, options, answer, kind, version
):
    standin_server.start_config_overrides = answer

    result = await service.ensure_binaries(REMOTE, **options)

    assert_refused(result, f"Invalid {kind} version in start configuration: {version!r}")
    assert daemon.offered == [] and lookups == []
    assert standin_server.sessions_closed == standin_server.sessions_opened


LONG_TEXT = "Browser not found; " + "x" * 50_000


def server_text_shown(text):
    """The most of the server's long text that `text` shows (its longest run of "x")."""
    return max((len(run) for run in re.findall("x+", text)), default=0)


@pytest.mark.parametrize(
    ("route", "answer", "options", "shown"),
    [
        ("start_config", Answer.fail(500, LONG_TEXT), {}, 200),
        ("start_config", Answer.refuse(LONG_TEXT), {}, 2000),
        (
            "gateway_config",
            Answer.fail(500, LONG_TEXT),
            {"proxy_url": "http://127.0.0.1:3128"},
            200,
        ),
    ],
    ids=["start_config_raising", "refused", "gateway_config_raising"],
)
async def test_long_server_text_is_cut(
    service, standin_server, records, route, answer, options, shown
):
    """An error status's message is cut by the host's client, a refusal's own message by the
    prefetch; no log record, its traceback included, shows more."""
    # A browser in use keeps its directories, and the log says what the server said.
    service._runtimes[REMOTE] = {"state": BrowserStatus.RUNNING}
    standin_server.set_answer(route, answer)

    result = await service.ensure_binaries(REMOTE, **options)

    message = result.error.message
    assert "Browser not found; xxx" in message
    assert shown - 100 < server_text_shown(message) < shown
    formatter = logging.Formatter()
    for record in records():
        assert server_text_shown(formatter.format(record)) < 2000


@pytest.mark.parametrize(
    ("entries", "kept"),
    [
        ({REMOTE: {"state": BrowserStatus.STARTING}}, True),
        ({REMOTE: {"state": BrowserStatus.RUNNING, "record": None}}, True),
        ({"another": {"state": BrowserStatus.RUNNING}}, False),
    ],
    ids=["starting", "running", "another_browser"],
)
async def test_a_browser_in_use_keeps_its_directories(
    service, standin_server, browser_dirs, records, entries, kept
):
    service._runtimes.update(entries)
    standin_server.set_answer("start_config", Answer.refuse("Browser not found"))

    result = await service.ensure_binaries(REMOTE)

    assert_refused(result, "Browser not found")
    assert browser_dirs.exist() is kept
    logged = messages(records())
    assert (KEPT in logged, REMOVED in logged) == (kept, not kept)
    assert service._runtimes == entries


async def test_cancelled_while_the_server_answers(service, standin_server, browser_dirs, daemon):
    standin_server.set_answer("start_config", Answer.hang())
    prefetch = asyncio.create_task(service.ensure_binaries(REMOTE, proxy_region="eu"))
    await eventually(lambda: standin_server.start_config_requests())

    prefetch.cancel()
    with pytest.raises(asyncio.CancelledError):
        await prefetch

    assert browser_dirs.exist()
    assert daemon.offered == [] and standin_server.sessions_closed == []


ANSWERED = "4.1.0"


@pytest.mark.parametrize(
    ("config", "version"),
    [
        (
            {
                "gateway_version": "",
                "gatewayVersion": "4.3.0",
                "gateway_download_url": None,
                "gatewayDownloadUrl": "url:4.3.0",
            },
            "4.3.0",
        ),
        (
            {
                "gateway_version": "4.3.0",
                "gatewayVersion": "4.4.0",
                "gateway_download_url": "url:4.3.0",
                "gatewayDownloadUrl": "url:4.4.0",
            },
            "4.3.0",
        ),
        (
            {
                "encrypted_gateway_payload": None,
                "gateway_version": None,
                "gateway_download_url": None,
            },
            ANSWERED,
        ),
    ],
    ids=["camel_case_when_snake_is_empty", "snake_case_first", "nothing_given"],
)
async def test_a_custom_proxys_gateway_configuration_is_merged(
    service, standin_server, daemon, config, version
):
    def url(version):
        return standin_server.download_url("gateway", version)

    standin_server.start_config_overrides = {
        "gateway_version": ANSWERED,
        "gateway_download_url": url(ANSWERED),
    }
    standin_server.gateway_config_overrides = {
        key: url(value[4:]) if isinstance(value, str) and value.startswith("url:") else value
        for key, value in config.items()
    }

    result = await service.ensure_binaries(REMOTE, proxy_url="http://127.0.0.1:3128")

    assert result.success is True
    assert ("gateway", version, url(version)) in daemon.offered
    assert len(standin_server.gateway_config_requests()) == 1
    assert standin_server.sessions_closed == standin_server.sessions_opened != []


async def test_a_failed_gateway_configuration_closes_the_session_first(
    service, standin_server, browser_dirs, daemon, records
):
    standin_server.set_answer("gateway_config", Answer.fail(404, "Browser not found"))

    result = await service.ensure_binaries(REMOTE, proxy_url="http://127.0.0.1:3128")

    assert_refused(result, "HTTP 404 POST /v2/kernel/gateway-config: Browser not found")
    assert standin_server.sessions_closed == standin_server.sessions_opened != []
    assert browser_dirs.exist() and REMOVED not in messages(records())
    assert daemon.offered == []


@pytest.mark.parametrize("options", [{}, {"proxy_region": "eu"}])
async def test_the_session_is_closed_once_before_any_lookup(service, standin_server, options):
    closed_before_lookup = []
    resolver = service._binary_resolver

    class Watching:
        def __getattr__(self, name):
            closed_before_lookup.append(list(standin_server.sessions_closed))
            return getattr(resolver, name)

    service._binary_resolver = Watching()

    assert (await service.ensure_binaries(REMOTE, **options)).success is True

    assert standin_server.sessions_closed == standin_server.sessions_opened
    assert len(standin_server.sessions_opened) == (1 if options else 0)
    assert closed_before_lookup and all(
        c == standin_server.sessions_opened for c in closed_before_lookup
    )
    assert standin_server.gateway_config_requests() == []


async def test_cancelled_while_the_gateway_configuration_is_fetched(service, standin_server):
    standin_server.set_answer("gateway_config", Answer.hang())
    prefetch = asyncio.create_task(
        service.ensure_binaries(REMOTE, proxy_url="http://127.0.0.1:3128")
    )
    await eventually(lambda: standin_server.gateway_config_requests())

    prefetch.cancel()
    with pytest.raises(asyncio.CancelledError):
        await prefetch

    # The server's session does not outlive the call: it is closed in the background.
    await eventually(lambda: standin_server.sessions_closed)
    assert standin_server.open_sessions() == []


async def test_cancelled_while_the_session_closes(service, standin_server, monkeypatch):
    release, closing = asyncio.Event(), asyncio.Event()
    close = service._close_session_best_effort

    async def slow_close(session_id):
        closing.set()
        await release.wait()
        await close(session_id)

    monkeypatch.setattr(service, "_close_session_best_effort", slow_close)
    prefetch = asyncio.create_task(service.ensure_binaries(REMOTE, proxy_region="eu"))
    await closing.wait()

    prefetch.cancel()
    with pytest.raises(asyncio.CancelledError):
        await prefetch
    release.set()

    await eventually(lambda: standin_server.sessions_closed)
    assert standin_server.open_sessions() == []


K, G, R = (("resolve_kernel", KERNEL), ("resolve_gateway", GATEWAY), ("resolve_relay", RELAY))
ALL = [("kernel", KERNEL), ("gateway", GATEWAY), ("relay_client", RELAY)]


@pytest.mark.parametrize(
    ("options", "answer", "installed", "looked_up", "offered"),
    [
        ({"proxy_region": "eu"}, {}, False, [K, G, R], ALL),
        ({}, {}, False, [K, R], [ALL[0], ALL[2]]),
        ({}, {"proxy_type": int(ProxyType.STATIC)}, False, [K, G, R], ALL),
        ({"proxy_type": int(ProxyType.NONE)}, {}, False, [K, R], [ALL[0], ALL[2]]),
        (
            {},
            {"browser_app_version": "", "kernel_version": "129.0.1"},
            False,
            [("resolve_kernel", "129.0.1"), R],
            [("kernel", "129.0.1"), ALL[2]],
        ),
        ({}, {"browser_app_version": None, "kernel_version": None}, False, [R], [ALL[2]]),
        ({}, {"kernel_download_url": None, "relay_download_url": ""}, False, [K, R], []),
        ({}, {"relay_version": None}, False, [K], [ALL[0]]),
        ({"proxy_region": "eu"}, {}, True, [K, G, R], []),
    ],
    ids=[
        "all_missing",
        "no_gateway_need",
        "server_asks_for_the_gateway",
        "no_proxy_chosen",
        "kernel_version_second_choice",
        "no_kernel_version",
        "no_download_urls",
        "no_relay",
        "all_installed",
    ],
)
async def test_the_binary_plan(
    service,
    standin_server,
    daemon,
    lookups,
    install_standin,
    options,
    answer,
    installed,
    looked_up,
    offered,
):
    standin_server.versions["relay_client"] = RELAY
    standin_server.start_config_overrides = answer
    if installed:
        for binary_type, version in ALL:
            install_standin(binary_type, version)

    result = await service.ensure_binaries(REMOTE, **options)

    assert result.success is True
    assert lookups == looked_up
    # Each task carries the answer's download URL for its type.
    urls = {t: standin_server.download_url(t, v) for t, v in ALL}
    assert daemon.offered == [(t, v, urls[t]) for t, v in offered]
