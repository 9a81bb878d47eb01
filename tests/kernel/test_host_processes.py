"""Real processes and sockets: the launchers, process diagnostics and the browser IPC client."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import stat

import pytest
from support.polling import eventually
from tide_loom_kernel.infrastructure.browser.launcher import (
    KernelLauncher,
    kernel_process_diagnostics,
)
from tide_loom_kernel.infrastructure.gateway.launcher import GatewayLauncher
from tide_loom_kernel.infrastructure.ipc.browser_ipc_client import (
    _MAX_MESSAGE_BYTES,
    BrowserIpcClient,
)
from tide_loom_kernel.infrastructure.runtime.files import (
    UnsafeDirectoryError,
    ensure_owner_only_dir,
)

# One line over the stream's line limit.
OVERSIZED_LINE = b'{"type": "hello", "pad": "' + b"x" * _MAX_MESSAGE_BYTES + b'"}\n'


def test_write_initjson_is_owner_only_and_skips_empty_content(runtime_paths, tmp_path):
    launcher = KernelLauncher(runtime_paths)
    path = launcher.write_initjson("rt-1", "ENCRYPTED", target_dir=tmp_path / "store")
    assert path == tmp_path / "store" / "init.json"
    assert path.read_text() == "ENCRYPTED" and stat.S_IMODE(path.stat().st_mode) == 0o600

    default = launcher.write_initjson("rt-2", b"\x00bytes")
    assert default == runtime_paths.browser_profile_dir("rt-2") / "init.json"
    assert default.read_bytes() == b"\x00bytes"
    assert launcher.write_initjson("rt-3", None) is None
    assert launcher.write_initjson("rt-3", "") is None
    assert not runtime_paths.browser_profile_dir("rt-3").exists()


async def test_kernel_launcher_starts_the_binary_with_its_flags(
    runtime_paths, make_script, tmp_path
):
    args_file = tmp_path / "args.txt"
    kernel = make_script(
        "chrome",
        f'for a in "$@"; do echo "$a"; done > {args_file}\necho "kernel booted"\nexec sleep 30',
    )
    process = await KernelLauncher(runtime_paths).launch(
        kernel,
        "rt-1",
        encrypted_store_path="ENC-PATH",
        debug_port=9333,
        extra_args=["--headless=new", "--user-flag"],
    )

    await eventually(lambda: args_file.exists() and args_file.read_text(), timeout=5.0)
    args = args_file.read_text().splitlines()
    assert args[0] == f"--user-data-dir={runtime_paths.browser_profile_dir('rt-1')}"
    assert "--remote-debugging-port=9333" in args
    assert "--encrypted-store-path=ENC-PATH" in args
    assert args[-2:] == ["--headless=new", "--user-flag"]
    assert f"pid={process.pid} running" in kernel_process_diagnostics(process)

    process.kill()
    await process.wait()
    text = kernel_process_diagnostics(process)
    assert "exit_code=-9" in text and "kernel booted" in text


@pytest.mark.parametrize(
    ("debug_port", "flags"),
    [(None, []), (0, ["--remote-debugging-port=0"]), (9333, ["--remote-debugging-port=9333"])],
)
def test_kernel_command_line_debug_port(runtime_paths, debug_port, flags):
    """0 asks the kernel to open a free port of its own choice."""
    argv = KernelLauncher(runtime_paths).build_command("k", "rt-1", debug_port=debug_port)
    assert [a for a in argv if a.startswith("--remote-debugging-port")] == flags


async def test_diagnostics_show_only_this_run_of_a_shared_log(runtime_paths, make_script):
    launcher = KernelLauncher(runtime_paths)
    first = await launcher.launch(make_script("k1", 'echo "first run"; exit 1'), "rt-1")
    await asyncio.wait_for(first.wait(), 10)
    second = await launcher.launch(make_script("k2", 'echo "second run"; exit 2'), "rt-1")
    await asyncio.wait_for(second.wait(), 10)

    text = kernel_process_diagnostics(second)
    assert "exit_code=2" in text and "second run" in text and "first run" not in text
    assert "first run" in kernel_process_diagnostics(first)


async def _launch_kernel(runtime_paths, script):
    process = await KernelLauncher(runtime_paths).launch(script, "rt-1")
    return process, runtime_paths.kernel_log_file("rt-1")


async def _launch_gateway(runtime_paths, script):
    process = await GatewayLauncher().launch(
        script, "P", log_dir=runtime_paths.logs_dir, log_name="b1"
    )
    return process, runtime_paths.logs_dir / "gateway-b1.log"


@pytest.mark.parametrize("launch", [_launch_kernel, _launch_gateway], ids=["kernel", "gateway"])
async def test_a_log_keeps_the_last_run_and_the_one_before(runtime_paths, make_script, launch):
    """Every run of a runtime (a gateway: of the server's browser) writes the same log: it
    holds the latest run, the run before is kept beside it as `.1`, older runs are gone; each
    run's diagnostics still show its own output wherever its log now is."""
    runs = []
    for run in ("first", "second", "third"):
        process, log = await launch(runtime_paths, make_script(run, f'echo "{run} run"'))
        assert await asyncio.wait_for(process.wait(), 10) == 0
        runs.append(process)

    assert log.read_text().splitlines() == ["third run"]
    assert log.with_name(log.name + ".1").read_text().splitlines() == ["second run"]
    assert sorted(p.name for p in log.parent.iterdir()) == [log.name, log.name + ".1"]
    assert "second run" in kernel_process_diagnostics(runs[1])
    assert " log=" not in kernel_process_diagnostics(runs[0])


@pytest.mark.parametrize("launch", [_launch_kernel, _launch_gateway], ids=["kernel", "gateway"])
@pytest.mark.parametrize("at_own_name", [False, True], ids=["previous-run name", "own name"])
async def test_a_folder_at_a_log_name_is_left_alone_and_each_run_goes_on(
    runtime_paths, make_script, caplog, launch, at_own_name
):
    """A folder where a log or its run before would go is the user's: each run starts with one
    warning naming it, its log afresh (or none, where the folder has the log's own name)."""
    zeroth, log = await launch(runtime_paths, make_script("zeroth", "true"))
    await asyncio.wait_for(zeroth.wait(), 10)
    folder = log if at_own_name else log.with_name(log.name + ".1")
    if at_own_name:
        log.unlink()
    folder.mkdir()
    (folder / "kept").write_text("the user's")

    for run in ("first", "second"):
        caplog.clear()
        process, _ = await launch(runtime_paths, make_script(run, f'echo "{run} run"'))
        assert await asyncio.wait_for(process.wait(), 10) == 0
        [warning] = [r for r in caplog.records if r.levelno >= logging.WARNING]
        assert warning.getMessage().startswith(f"{folder} is not a regular file: it is left alone")

    assert (folder / "kept").read_text() == "the user's"
    if not at_own_name:
        assert log.read_text().splitlines() == ["second run"]


async def test_gateway_launcher_hands_the_payload_on_stdin(make_script, tmp_path):
    out = tmp_path / "payload.txt"
    gateway = make_script("gateway", f'cat > {out}\necho "args: $*"')
    process = await GatewayLauncher().launch(
        gateway, "ENCRYPTED-PAYLOAD", log_dir=tmp_path / "logs", log_name="b1"
    )
    assert await process.wait() == 0
    assert out.read_text() == "ENCRYPTED-PAYLOAD\n"
    log = (tmp_path / "logs" / "gateway-b1.log").read_text()
    assert f"--log-dir {tmp_path / 'logs'} --log-name b1 --payload-stdin" in log
    assert "ENCRYPTED-PAYLOAD" not in log  # never on the command line


@pytest.mark.parametrize(
    "body, payload, expected",
    [
        ('echo "bad payload" >&2\nexit 3', "P", "exit_code=3"),
        ("exit 0", "P", "exit_code=0"),
        ("cat >/dev/null", None, ValueError),
    ],
    ids=["crash", "quick-exit", "no-payload"],
)
async def test_gateway_exit_shows_in_handle_and_diagnostics(
    make_script, tmp_path, body, payload, expected
):
    gateway = make_script("gateway", body)
    launch = GatewayLauncher().launch(gateway, payload, log_dir=tmp_path, log_name="b1")
    if expected is ValueError:
        with pytest.raises(ValueError):
            await launch
        return
    process = await launch
    await process.wait()
    assert expected in kernel_process_diagnostics(process)


async def test_launch_of_a_missing_binary_raises_oserror(runtime_paths, tmp_path):
    with pytest.raises(OSError):
        await KernelLauncher(runtime_paths).launch(tmp_path / "nope", "rt-1")


@pytest.fixture
async def ipc_client(runtime_paths):
    client = BrowserIpcClient(endpoint=str(runtime_paths.ipc_dir / "t.sock"))
    await client.start_server()
    yield client
    await client.close()


async def _join(endpoint: str, hello: dict | None = None):
    """Connect as a browser and send its hello; returns the stream pair."""
    reader, writer = await asyncio.open_unix_connection(endpoint)
    writer.write(json.dumps(hello or {"type": "hello", "pid": 4242}).encode() + b"\n")
    await writer.drain()
    return reader, writer


async def test_ipc_handshake_messages_and_lost_connection(ipc_client):
    assert stat.S_IMODE(os.stat(ipc_client.endpoint).st_mode) == 0o600

    reader, writer = await _join(ipc_client.endpoint)
    await ipc_client.accept_connection(timeout=5.0)
    # The peer is who the kernel says connected, not the pid its hello names.
    assert ipc_client.is_connected and ipc_client.peer_pid == os.getpid()
    assert ipc_client.peer_hello["pid"] == 4242
    assert json.loads(await reader.readline()) == {"type": "hello_ack"}
    await ipc_client.accept_connection(timeout=0)  # already done: returns at once

    await ipc_client.send({"type": "ping"})
    assert json.loads(await reader.readline()) == {"type": "ping"}
    writer.write(b"not json\n[1]\n" + json.dumps({"type": "started"}).encode() + b"\n")
    await writer.drain()
    assert await ipc_client.receive(timeout=5.0) == {"type": "started"}

    lost = asyncio.Event()
    seen = []

    async def on_lost(client):
        seen.append(client)
        lost.set()

    await ipc_client.start_monitoring(on_lost)
    writer.write(b'{"type": "tick"}\n')
    await writer.drain()
    assert await ipc_client.receive(timeout=5.0) == {"type": "tick"}
    writer.close()
    await asyncio.wait_for(lost.wait(), 5.0)
    assert seen == [ipc_client]

    await ipc_client.close()
    assert not os.path.exists(ipc_client.endpoint)
    await ipc_client.close()  # repeatable


async def _no_browser(endpoint):
    return None


async def _hang_up_before_hello(endpoint):
    _, writer = await asyncio.open_unix_connection(endpoint)
    writer.close()
    return writer


async def _wrong_first_message(endpoint):
    return (await _join(endpoint, {"type": "ready"}))[1]


async def _oversized_hello(endpoint):
    _, writer = await asyncio.open_unix_connection(endpoint)
    writer.write(OVERSIZED_LINE)  # sent in the background while the kernel reads
    return writer


@pytest.mark.parametrize(
    "browser, error, match",
    [
        (_no_browser, TimeoutError, None),
        (_hang_up_before_hello, ConnectionError, "before its hello"),
        (_wrong_first_message, ConnectionError, "expected a hello, got 'ready'"),
        (_oversized_hello, ConnectionError, "message over"),
    ],
    ids=["never-connects", "hangs-up", "no-hello", "oversized-hello"],
)
async def test_ipc_accept_fails_without_a_handshake(ipc_client, browser, error, match):
    writer = await browser(ipc_client.endpoint)
    # Short only where the wait must run out; a broken handshake is found however long it waits.
    with pytest.raises(error, match=match):
        await ipc_client.accept_connection(timeout=0.5 if error is TimeoutError else 30)
    assert not ipc_client.is_connected and ipc_client.peer_hello is None
    if writer is not None:
        writer.close()


async def _hang_up(writer: asyncio.StreamWriter) -> None:
    writer.close()


async def _send_oversized_line(writer: asyncio.StreamWriter) -> None:
    writer.write(OVERSIZED_LINE)
    await asyncio.wait_for(writer.drain(), 5.0)


@pytest.mark.parametrize("end", [_hang_up, _send_oversized_line], ids=["hang-up", "oversized"])
async def test_ipc_end_of_connection_reaches_callback_and_waiting_receivers(ipc_client, end):
    _, writer = await _join(ipc_client.endpoint)
    await ipc_client.accept_connection(timeout=5.0)
    lost = asyncio.Event()
    await ipc_client.start_monitoring(lambda client: lost.set())
    writer.write(b'{"type": "last"}\n')
    await writer.drain()
    assert await ipc_client.receive(timeout=5.0) == {"type": "last"}

    waiting = asyncio.create_task(ipc_client.receive(timeout=5.0))
    await asyncio.sleep(0)  # the receiver is blocked on the inbox before the end
    await end(writer)
    await asyncio.wait_for(lost.wait(), 5.0)
    with pytest.raises(ConnectionError, match="has ended"):
        await waiting
    with pytest.raises(ConnectionError, match="has ended"):  # and every later receive
        await ipc_client.receive(timeout=5.0)
    writer.close()


async def test_ipc_socket_directory_behind_a_symlink_is_refused(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    (tmp_path / "sockets").symlink_to(elsewhere)
    client = BrowserIpcClient(endpoint=str(tmp_path / "sockets" / "t.sock"))
    try:
        with pytest.raises(UnsafeDirectoryError, match="symbolic link"):
            await client.start_server()
    finally:
        await client.close()
    assert list(elsewhere.iterdir()) == []


async def test_ipc_close_ends_a_pending_accept_as_a_connection_error(ipc_client):
    accept = asyncio.create_task(ipc_client.accept_connection(timeout=10.0))
    await asyncio.sleep(0)
    await ipc_client.close()
    with pytest.raises(ConnectionError, match="closed"):
        await accept


async def test_ipc_second_browser_is_refused(ipc_client):
    _, first = await _join(ipc_client.endpoint)
    await ipc_client.accept_connection(timeout=5.0)
    second_reader, second = await asyncio.open_unix_connection(ipc_client.endpoint)
    assert await asyncio.wait_for(second_reader.read(), 5.0) == b""  # closed by the server
    for writer in (first, second):
        writer.close()


async def test_ipc_close_does_not_call_the_lost_callback(ipc_client):
    _, writer = await _join(ipc_client.endpoint)
    await ipc_client.accept_connection(timeout=5.0)
    calls = []
    await ipc_client.start_monitoring(calls.append)
    await ipc_client.close()
    writer.close()
    await asyncio.sleep(0.05)
    assert calls == []


async def test_ipc_close_with_an_unaccepted_browser_does_not_hang(ipc_client):
    _, writer = await asyncio.open_unix_connection(ipc_client.endpoint)
    await asyncio.sleep(0.05)  # let the server register the connection
    await asyncio.wait_for(ipc_client.close(), 5.0)
    writer.close()


def _open_descriptors() -> set[str]:
    return set(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("steps_before_cancel", [0, 1, 2, 3])
async def test_ipc_listener_cancelled_while_opening_leaves_nothing(
    runtime_paths, steps_before_cancel
):
    endpoint = runtime_paths.ipc_dir / "t.sock"
    before = _open_descriptors()
    client = BrowserIpcClient(endpoint=str(endpoint))
    opening = asyncio.create_task(client.start_server())
    for _ in range(steps_before_cancel):
        await asyncio.sleep(0)
    opening.cancel()
    try:
        await opening
    except asyncio.CancelledError:
        assert not endpoint.exists()
        assert _open_descriptors() == before
    else:  # it opened before the cancellation arrived: closing undoes it all
        await client.close()
        assert not endpoint.exists() and _open_descriptors() == before


async def test_ipc_listener_that_cannot_bind_leaves_the_path_alone(runtime_paths):
    endpoint = ensure_owner_only_dir(runtime_paths.ipc_dir) / "t.sock"
    endpoint.write_text("not ours")
    before = _open_descriptors()
    client = BrowserIpcClient(endpoint=str(endpoint))
    with pytest.raises(OSError):
        await client.start_server()
    assert endpoint.read_text() == "not ours"
    assert _open_descriptors() == before
    await client.close()
