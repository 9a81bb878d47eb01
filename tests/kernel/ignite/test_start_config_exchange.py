"""The start configuration exchange against the local server: refusals and errors, the custom
proxy's gateway configuration merged into the answer, and what the answer decides. A start that
gets through is stopped where the binaries or the launch would begin."""

import logging
import re

import pytest
from support.recorders import traces
from tide_loom_kernel.standin.server import DEFAULT_VERSIONS, Answer

REMOTE = "b-remote"
KERNEL, GATEWAY = DEFAULT_VERSIONS["kernel"], DEFAULT_VERSIONS["gateway"]
STOP = "stopped where the test ends the start"  # the launch probe's message
MISSING_PAYLOAD = (
    "start-config returned a proxy/gateway requirement but no encrypted_gateway_payload"
)


@pytest.fixture
def daemon(ignite, monkeypatch, launch_probe):
    """The daemon's cache: records the first install offered, then ends the start."""
    offered = []

    async def offer(paths, binary_type, version, url):
        offered.append((binary_type, version, url))
        launch_probe.end_start()

    monkeypatch.setattr(ignite, "ensure_binary_from_daemon_cache", offer)
    return offered


@pytest.fixture
def cleanups(ignite, monkeypatch):
    calls = []
    monkeypatch.setattr(
        ignite.IgniteService,
        "_cleanup_local_artifacts_for_missing_remote_browser",
        lambda self, browser_id, message: calls.append((browser_id, message)),
    )
    return calls


@pytest.fixture
def service(probed_service, daemon):
    return probed_service("m" * 64)


@pytest.fixture
def kernel_installed(install_standin):
    return install_standin("kernel", KERNEL)


def passed_exchange(result):
    """The start got past the exchange (to the binaries or the launch)."""
    return result.success or result.error.message == STOP


async def test_a_start_without_proxy_goes_on_to_the_launch(
    service, standin_server, kernel_installed, perf, daemon
):
    result = await service.execute(REMOTE)

    assert passed_exchange(result) and daemon == []
    assert perf["start_config"] == {
        "browser_id": REMOTE,
        "runtime_browser_id": REMOTE,
        "success": True,
        "proxy_type": None,
    }
    assert standin_server.requests_to("/v2/kernel/gateway-config") == []


@pytest.mark.parametrize(
    ("answer", "message", "cleaned_with"),
    [
        (Answer.refuse("Browser not found"), "Browser not found", "Browser not found"),
        (Answer.reply(200, {"success": False}), "start-config failed", None),
    ],
)
async def test_a_refused_start_configuration(
    service, standin_server, perf, cleanups, records, answer, message, cleaned_with
):
    standin_server.set_answer("start_config", answer)

    result = await service.execute(REMOTE, proxy_region="eu")

    error = result.error
    assert (error.name, error.phase, error.message) == (
        "START_CONFIG_REQUEST_FAILED",
        "fetch_start_config",
        message,
    )
    assert (error.retryable, error.next_action) == (True, "retry")
    assert cleanups == [(REMOTE, cleaned_with)]
    assert service._runtimes == {}
    assert perf["start_config"]["success"] is False and perf["start_config"]["proxy_type"] == 0
    assert "start_config_failed" not in perf
    assert not [r for r in records() if r.levelno >= logging.ERROR]


async def test_a_failing_start_configuration_request(
    service, standin_server, perf, cleanups, records
):
    standin_server.set_answer("start_config", Answer.fail(500, "server down"))

    result = await service.execute(REMOTE)

    assert result.error.name == "START_CONFIG_REQUEST_FAILED"
    assert "server down" in result.error.message and result.error.retryable
    assert cleanups == [(REMOTE, result.error.message)]
    assert "start_config" not in perf
    assert perf["start_config_failed"] == {
        "browser_id": REMOTE,
        "runtime_browser_id": REMOTE,
        "proxy_type": None,
    }
    [logged] = [r for r in records() if r.levelno >= logging.ERROR]
    assert logged.getMessage() == "start_config request failed" and logged.browser_id == REMOTE
    assert str(logged.exc_info[1]) == result.error.message
    assert service._runtimes == {}


CUSTOM = {"proxy_url": "http://10.0.0.9:8080"}


@pytest.mark.parametrize(
    ("answer", "version", "url"),
    [
        (
            {
                "encrypted_gateway_payload": None,
                "encryptedGatewayPayload": "tlsi1.camel",
                "gateway_version": None,
                "gateway_download_url": None,
            },
            GATEWAY,
            "start-config",
        ),
        ({"gateway_version": "", "gatewayVersion": "5.0.0"}, "5.0.0", "gateway-config"),
        (
            {
                "gateway_version": "5.1.0",
                "gatewayVersion": "5.0.0",
                "gateway_download_url": "http://127.0.0.1:9/snake",
                "gatewayDownloadUrl": "http://127.0.0.1:9/camel",
            },
            "5.1.0",
            "http://127.0.0.1:9/snake",
        ),
    ],
    ids=["camel-payload-only", "camel-version", "snake-wins"],
)
async def test_the_gateway_configuration_is_merged_into_the_answer(
    service, standin_server, kernel_installed, daemon, records, answer, version, url
):
    standin_server.gateway_config_overrides = answer
    standin_server.start_config_overrides = {"gateway_download_url": "http://127.0.0.1:9/first"}

    result = await service.execute(REMOTE, **CUSTOM)

    assert passed_exchange(result)
    expected_url = {
        "start-config": "http://127.0.0.1:9/first",
        "gateway-config": standin_server.download_url("gateway", GATEWAY),
    }.get(url, url)
    assert daemon == [("gateway", version, expected_url)]
    [line] = [m for m in map(logging.LogRecord.getMessage, records()) if "start_config_ok" in m]
    assert f" gateway_version={version} " in line and " has_gateway_payload=True " in line


# Which answer leaves the payload out, with what, and the start's options: the gateway
# configuration a custom proxy asks for, or the start configuration, whatever its gateway version.
WITHOUT_PAYLOAD = [
    pytest.param("gateway_config", {}, CUSTOM, id="gateway-config"),
    *(
        pytest.param("start_config", {"gateway_version": version}, {"proxy_region": "eu"},
                     id=f"start-config-version-{version!r:.12}")
        for version in [GATEWAY, None, "", "..", "a/b", "g" * 300]
    ),
]  # fmt: skip


@pytest.mark.parametrize(("answer", "fields", "options"), WITHOUT_PAYLOAD)
async def test_a_needed_gateway_without_payload_fails_the_start_whatever_its_version(
    service, standin_server, kernel_installed, daemon, answer, fields, options
):
    overrides = {"encrypted_gateway_payload": None, **fields}
    setattr(standin_server, f"{answer}_overrides", overrides)

    result = await service.execute(REMOTE, **options)

    assert (result.error.name, result.error.message) == (
        "START_CONFIG_REQUEST_FAILED",
        MISSING_PAYLOAD,
    )
    assert (result.error.retryable, result.error.next_action) == (True, "retry")
    assert daemon == [] and service._runtimes == {}
    # The session the answer opened is closed by the failed start.
    assert standin_server.sessions_closed == standin_server.sessions_opened != []


async def test_a_failing_gateway_configuration_request(
    service, standin_server, perf, cleanups, records
):
    standin_server.set_answer("gateway_config", Answer.fail(502, "gateway config down"))

    result = await service.execute(REMOTE, **CUSTOM)

    assert result.error.name == "START_CONFIG_REQUEST_FAILED"
    assert "gateway config down" in result.error.message and result.error.retryable
    assert cleanups == [] and "gateway_config" not in perf
    assert list(perf["gateway_config_failed"]) == ["browser_id", "runtime_browser_id"]
    [logged] = [r for r in records() if r.levelno >= logging.ERROR]
    assert logged.getMessage() == "gateway config request failed" and logged.exc_info
    assert standin_server.sessions_closed == standin_server.sessions_opened != []


@pytest.mark.parametrize(
    ("options", "answer", "offered"),
    [
        ({}, {"browser_app_version": "", "kernel_version": "131.0.0"}, ("kernel", "131.0.0")),
        (
            {},
            {"browser_app_version": "132.0.0", "kernel_version": "131.0.0"},
            ("kernel", "132.0.0"),
        ),
        ({"proxy_region": "eu"}, {}, ("kernel", KERNEL)),
    ],
)
async def test_the_kernel_version_of_the_start(
    service, standin_server, daemon, options, answer, offered
):
    standin_server.start_config_overrides = {
        "kernel_download_url": "http://127.0.0.1:9/k",
        **answer,
    }

    await service.execute(REMOTE, **options)

    assert daemon == [(*offered, "http://127.0.0.1:9/k")]


@pytest.mark.parametrize(
    ("options", "answer", "gateway_offered"),
    [
        ({}, {"proxy_type": 2, "encrypted_gateway_payload": "tlsi1.unused"}, False),
        ({}, {"proxy_type": 0}, True),
        ({"proxy_region": "eu"}, {}, True),
    ],
    ids=["nothing-asks", "server-asks", "start-asks"],
)
async def test_which_side_asks_for_the_gateway(
    service, standin_server, kernel_installed, daemon, options, answer, gateway_offered
):
    standin_server.start_config_overrides = {"encrypted_gateway_payload": "tlsi1.x", **answer}

    result = await service.execute(REMOTE, **options)

    assert passed_exchange(result)
    assert [o[0] for o in daemon] == (["gateway"] if gateway_offered else [])


@pytest.mark.parametrize(
    ("options", "answer", "kind", "version"),
    [
        ({}, {"browser_app_version": ".."}, "kernel", ".."),
        ({}, {"browser_app_version": "", "kernel_version": "1/../../x"}, "kernel", "1/../../x"),
        ({}, {"browser_app_version": "1\\2"}, "kernel", "1\\2"),
        ({}, {"browser_app_version": "1\nforged"}, "kernel", "1\nforged"),
        ({}, {"browser_app_version": "1" * 201}, "kernel", "1" * 201),
        ({"proxy_region": "eu"}, {"gateway_version": "."}, "gateway", "."),
        ({}, {"relay_version": "r\x00"}, "relay", "r\x00"),
        ({}, {"relay_version": "../relay"}, "relay", "../relay"),
    ],
)
async def test_a_version_that_is_no_plain_name_fails_the_start(
    service, standin_server, daemon, options, answer, kind, version
):
    standin_server.start_config_overrides = answer

    result = await service.execute(REMOTE, **options)

    error = result.error
    assert (error.name, error.phase, error.message) == (
        "START_CONFIG_REQUEST_FAILED",
        "fetch_start_config",
        f"Invalid {kind} version in start configuration: {version!r}",
    )
    assert error.retryable is False
    assert daemon == [] and service._runtimes == {}


async def test_a_huge_version_is_refused_with_a_message_cut_short(service, standin_server, records):
    standin_server.start_config_overrides = {"browser_app_version": "9" * 50_000}

    result = await service.execute(REMOTE)

    shown = "Invalid kernel version in start configuration: '" + "9" * 1952
    assert result.error.message == f"{shown}\u2026 [cut 48049 characters]"
    [line] = traces(records(), "ignite phase=start_config_ok")
    assert " browser_app_version=" + "9" * 2000 + "\u2026 [cut 48000 characters] " in line


@pytest.mark.parametrize("version", [None, ""])
async def test_a_start_configuration_without_kernel_version_goes_on_to_the_kernel_check(
    service, standin_server, daemon, version
):
    standin_server.start_config_overrides = {
        "browser_app_version": version,
        "kernel_version": version,
        "kernel_download_url": "http://127.0.0.1:9/k",
    }

    result = await service.execute(REMOTE)

    assert daemon == []  # nothing to install without a version
    assert (result.error.name, result.error.phase, result.error.message) == (
        "KERNEL_NOT_AVAILABLE",
        "check_kernel",
        f"Kernel {version} not available after install attempt",
    )
    assert service._runtimes == {}


@pytest.mark.parametrize(
    ("options", "answer"),
    [
        ({}, {"gateway_version": ".."}),
        ({}, {"relay_version": None}),
        ({}, {"relay_version": ""}),
    ],
    ids=["unused-gateway", "no-relay", "empty-relay"],
)
async def test_a_version_the_start_does_not_get_or_use_may_be_anything(
    service, standin_server, kernel_installed, options, answer
):
    standin_server.start_config_overrides = answer

    assert passed_exchange(await service.execute(REMOTE, **options))


LONG_TEXT = "Browser not found; " + "x" * 5_000_000


def server_text_shown(text):
    """The most of the server's long text that `text` shows (its longest run of "x")."""
    return max((len(run) for run in re.findall("x+", text)), default=0)


def assert_short_records(records):
    """No log record of the start, its traceback included, carries more of the server's text
    than a result may."""
    formatter = logging.Formatter()
    for record in records:
        assert server_text_shown(formatter.format(record)) < 2000
        assert len(str(getattr(record, "error_message", ""))) < 2100


@pytest.mark.parametrize(
    ("route", "answer", "cut_by"),
    [
        ("start_config", Answer.refuse(LONG_TEXT), "module"),
        ("start_config", Answer.fail(500, LONG_TEXT), "host"),
        ("gateway_config", Answer.fail(500, LONG_TEXT), "host"),
    ],
    ids=["refused", "start-config-failed", "gateway-config-failed"],
)
async def test_long_server_text_is_cut_in_the_result_and_the_log(
    service, standin_server, cleanups, records, route, answer, cut_by
):
    standin_server.set_answer(route, answer)

    result = await service.execute(REMOTE, **CUSTOM)

    message = result.error.message
    assert result.error.name == "START_CONFIG_REQUEST_FAILED"
    assert "Browser not found; xxx" in message
    if cut_by == "module":
        # A refusal's own message: cut by the start.
        assert message.endswith(" characters]") and "\u2026 [cut " in message
        assert 2000 < len(message) < 2040
    else:
        # An error status's message: the host's client reads the first 200 characters.
        assert server_text_shown(message) < 200
    assert_short_records(records())
    if route == "start_config":
        # The check for a browser the server no longer knows reads what the host gave.
        [(_, whole)] = cleanups
        assert "Browser not found; xxx" in whole


async def test_long_fields_of_the_answer_are_cut_in_its_trace(service, standin_server, records):
    url = "http://127.0.0.1:9/" + "r" * 100_000
    standin_server.start_config_overrides = {
        "encrypted_user_data_path": "p" * 1_000_000,
        "relay_version": "9.9",
        "relay_download_url": url,
    }

    await service.execute(REMOTE)

    [line] = traces(records(), "ignite phase=start_config_ok")
    assert " encrypted_user_data_path=" + "p" * 2000 + "\u2026 [cut 998000 characters] " in line
    assert " user_data_path_len=1000000 " in line
    assert line.endswith(" relay_download_url=" + url[:2000] + "\u2026 [cut 98019 characters]")


@pytest.mark.parametrize(
    ("url", "traced"),
    [
        ("http://127.0.0.1:9/relay.tgz?sig=s3cr3t", "http://127.0.0.1:9/relay.tgz"),
        ("http://[bad/relay.tgz?sig=s3cr3t", "http://[bad/relay.tgz"),
    ],
    ids=["url", "unparsable-url"],
)
async def test_the_answer_trace_leaves_out_the_download_query(
    service, standin_server, records, url, traced
):
    standin_server.start_config_overrides = {
        "encrypted_user_data_path": "opaque-path",
        "encrypted_initjson": None,
        "relay_version": "9.9",
        "relay_download_url": url,
    }

    await service.execute(REMOTE)

    messages = [r.getMessage() for r in records()]
    [line] = [m for m in messages if m.startswith("ignite phase=start_config_ok")]
    assert line == (
        f"ignite phase=start_config_ok browser_id={REMOTE} session_id=None "
        f"browser_app_version={KERNEL} kernel_version={KERNEL} gateway_version={GATEWAY} "
        "encrypted_user_data_path=opaque-path has_initjson=False initjson_len=0 "
        "user_data_path_len=11 has_gateway_payload=False relay_version=9.9 "
        f"relay_download_url={traced}"
    )
    assert not [m for m in messages if "s3cr3t" in m]


@pytest.mark.parametrize("session_id", [99, 0])
async def test_a_refusal_naming_a_session_closes_it(service, standin_server, daemon, session_id):
    refusal = {"success": False, "error_message": "no plan", "session_id": session_id}
    standin_server.set_answer("start_config", Answer.reply(200, refusal))

    result = await service.execute(REMOTE)

    assert (result.error.name, result.error.message) == ("START_CONFIG_REQUEST_FAILED", "no plan")
    assert standin_server.sessions_closed == [session_id]
    assert service._pending_close_session_id is None and service._pending_close_sessions == {}
