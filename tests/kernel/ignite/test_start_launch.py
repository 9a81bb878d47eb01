"""Gateway and browser launch of a real start: the browser's command line and debug port, the
gateway's log name, and the records the launch writes in order."""

import logging
import sys
import types

import pytest
from tide_loom_kernel.domain.enums import ProxyType

LOGGER = "tide_loom_kernel.application.ignite"
FOREIGN_BROWSER = {"Browser": "SomeoneElse/1.0", "webSocketDebuggerUrl": "ws://127.0.0.1/x"}
FIXED_FLAGS = [
    "--disable-dev-shm-usage",
    "--disable-sync",
    "--allow-browser-signin=false",
    "--disable-features=ChromeSigninIntercept,SyncPromo",
    "--password-store=basic",
    "--use-mock-keychain",
]


@pytest.fixture
def kernel_launches(start_service, monkeypatch):
    """Arguments of every kernel launch; the launch itself goes ahead."""
    calls = []
    launcher = start_service._kernel_launcher
    real_launch = launcher.launch

    async def launch(*args, **kwargs):
        calls.append((args, kwargs))
        return await real_launch(*args, **kwargs)

    monkeypatch.setattr(launcher, "launch", launch)
    return calls


@pytest.fixture
def perf_steps(ignite, record_perf):
    """(step, fields) of every timing record, in order."""
    return record_perf(ignite).calls


@pytest.mark.parametrize(
    ("platform", "options", "tail"),
    [
        ("linux", {"headless": True, "extra_browser_args": ["--lang=de"]},
         ["--headless=new", "--no-sandbox", "--lang=de"]),
        ("darwin", {}, ["--start-maximized"]),
        ("linux", {"headless": "no", "extra_browser_args": []}, ["--headless=new", "--no-sandbox"]),
        ("linux2", {"headless": False, "extra_browser_args": ["--headless", "--a=1"]},
         ["--start-maximized", "--headless", "--a=1"]),
    ],
)  # fmt: skip
async def test_command_line(
    ignite, start_service, kernel_launches, records, monkeypatch, platform, options, tail
):
    shim = types.SimpleNamespace(**{**vars(sys), "platform": platform})
    monkeypatch.setattr(ignite, "sys", shim)
    result = await start_service.execute("b1", **options)
    assert result.success is True, result.error
    [(args, kwargs)] = kernel_launches
    assert kwargs["extra_args"] == FIXED_FLAGS + tail
    merge_traces = [r for r in records() if "phase=merge_extra_args" in r.getMessage()]
    assert len(merge_traces) == (1 if options.get("extra_browser_args") else 0)


@pytest.mark.parametrize("option", [None, 0, "0", -4, ""])
async def test_without_a_chosen_port_the_kernel_opens_its_own(
    ignite, start_service, kernel_launches, http_server, monkeypatch, option
):
    # A port picked free beforehand may be taken before the kernel binds it: here it is.
    http_server.route("GET", "/json/version", body=FOREIGN_BROWSER)
    monkeypatch.setattr(ignite, "_pick_available_debug_port", lambda: http_server.port)

    result = await start_service.execute("b1", debug_port=option)

    assert result.success is True, result.error
    [(args, kwargs)] = kernel_launches
    assert kwargs["debug_port"] == 0
    data = result.data
    client = start_service._ipc_pool.get("b1", "browser")
    assert data.cdp_port == client.peer_devtools_port != http_server.port
    assert data.cdp_healthy is True and data.cdp_error is None
    assert start_service._runtimes["b1"]["record"].cdp_port == data.cdp_port


@pytest.mark.parametrize("as_text", [False, True], ids=["int", "text"])
async def test_a_chosen_port_is_handed_to_the_kernel(
    start_service, kernel_launches, port_for_a_child, as_text
):
    result = await start_service.execute(
        "b1", debug_port=str(port_for_a_child) if as_text else port_for_a_child
    )
    assert result.success is True, result.error
    [(args, kwargs)] = kernel_launches
    assert kwargs["debug_port"] == port_for_a_child == result.data.cdp_port
    assert result.data.cdp_healthy is True


async def test_launch_records_in_order(start_service, standin_server, perf_steps, log_records):
    records = log_records(LOGGER, logging.INFO)
    result = await start_service.execute(
        "b1", runtime_browser_id="local-1", proxy_type=int(ProxyType.DYNAMIC)
    )
    assert result.success is True, result.error

    names = [step for step, _ in perf_steps]
    launch = names[names.index("gateway_launch") : names.index("cdp_verify") + 1]
    assert [s for s in launch if not s.startswith("gateway_line_select")] == [
        "gateway_launch",
        "prepare_dirs_initjson",
        "ipc_listen",
        "kernel_process_launch",
        "wait_ipc",
        "cdp_verify",
    ]
    fields = dict(perf_steps)
    data = result.data
    assert fields["gateway_launch"] == {
        "browser_id": "b1",
        "runtime_browser_id": "local-1",
        "gateway_pid": data.gateway_pid,
        "crashed": False,
    }
    initjson = start_service._paths.browser_profile_dir("local-1") / "init.json"
    assert fields["prepare_dirs_initjson"]["initjson_size"] == initjson.stat().st_size
    assert fields["kernel_process_launch"]["debug_port"] == 0  # the kernel chooses
    assert fields["cdp_verify"]["cdp_port"] == data.cdp_port
    assert fields["cdp_verify"]["healthy"] is True

    ipc = [r for r in records() if r.getMessage().startswith("Ignite")]
    assert [r.getMessage() for r in ipc][-3:] == [
        "Ignite IPC listen ready",
        "Ignite waiting for IPC connection",
        "Ignite IPC connected",
    ]
    record = start_service._runtimes["local-1"]["record"]
    for log_record in ipc[-3:]:
        assert log_record.endpoint == record.browser_ipc_endpoint
        assert log_record.ipc_identity == "local-1"
    # The gateway logs under the server's id, the browser's files under the runtime id.
    logs = start_service._paths.root / "logs"
    assert (logs / "gateway-b1.log").exists()
    assert (logs / "kernel-local-1.log").exists()
