"""Whole starts through ignite on the stand-in host under strain: many at once, browsers told
to use a port that is not theirs to have, and a server that sends a broken build."""

from __future__ import annotations

import asyncio

import pytest
from tide_loom_kernel.standin.server import Answer

CONCURRENT_STARTS = 100
FOREIGN_BROWSER = {"Browser": "SomeoneElse/1.0", "webSocketDebuggerUrl": "ws://127.0.0.1/x"}


@pytest.fixture
def service(start_service):
    return start_service


async def _stop_browsers(service) -> None:
    for entry in list(service._runtimes.values()):
        kernel = entry["kernel_process"]
        kernel.kill()
        await kernel.wait()


async def test_a_hundred_starts_at_once_all_run(service, process_guard, runtime_paths):
    ids = [f"b{n}" for n in range(CONCURRENT_STARTS)]
    results = await asyncio.gather(*(service.execute(i, headless=True) for i in ids))

    errors = [r.error for r in results if not r.success]
    assert errors == []
    assert [r.data.browser_id for r in results] == ids
    # Each browser opens a DevTools port of its own choice: no two share one.
    assert [r.data.cdp_error for r in results if not r.data.cdp_healthy] == []
    assert len({r.data.cdp_port for r in results}) == CONCURRENT_STARTS
    assert len({r.data.browser_pid for r in results}) == CONCURRENT_STARTS

    await _stop_browsers(service)
    await service._ipc_pool.close_all()
    assert [p.pid for p in process_guard.processes if p.returncode is None] == []
    assert list(runtime_paths.ipc_dir.glob("*.sock")) == []


async def test_start_on_a_port_another_browser_serves_is_not_healthy(service, http_server):
    http_server.route("GET", "/json/version", body=FOREIGN_BROWSER)

    result = await service.execute("b1", headless=True, debug_port=http_server.port)

    assert result.success is True, result.error
    data = result.data
    assert data.cdp_port == http_server.port
    assert data.cdp_healthy is False
    assert f"DevTools port {http_server.port} belongs to another process" in data.cdp_error
    assert f"pid {data.browser_pid}" in data.cdp_error


async def test_two_starts_told_one_port_never_share_its_endpoint(service, port_for_a_child):
    first, second = await asyncio.gather(
        service.execute("b1", headless=True, debug_port=port_for_a_child),
        service.execute("b2", headless=True, debug_port=port_for_a_child),
    )

    assert first.success and second.success
    outcomes = sorted([first.data, second.data], key=lambda data: not data.cdp_healthy)
    winner, loser = outcomes
    assert (winner.cdp_healthy, winner.cdp_error) == (True, None)
    assert loser.cdp_healthy is False
    assert f"not to this browser's kernel (pid {loser.browser_pid})" in loser.cdp_error


async def test_a_broken_build_is_never_installed_and_the_next_start_recovers(
    service, standin_server, runtime_paths, tmp_path
):
    standin_server.set_answer("download:kernel", Answer.reply(200, "<html>502 Bad Gateway</html>"))
    failed = await service.execute("b1", headless=True)
    assert failed.success is False
    assert "neither a zip or tar archive nor an executable" in failed.error.message
    assert list((runtime_paths.binaries_dir / "kernel").glob("*/install.json")) == []
    assert list((tmp_path / "download-cache").glob("*.bin")) == []  # nothing kept for later

    standin_server.reset_answers()
    result = await service.execute("b1", headless=True)
    assert result.success is True, result.error
    assert result.data.cdp_healthy is True


async def test_an_installed_kernel_the_system_cannot_run_is_reinstalled(
    service, standin_server, runtime_paths
):
    first = await service.execute("b1", headless=True)
    assert first.success is True, first.error
    await _stop_browsers(service)
    kernel = service._binary_resolver.resolve_kernel(standin_server.versions["kernel"])
    kernel.write_bytes(b"\0" * kernel.stat().st_size)  # the size alone would not tell

    again = await service.execute("b2", headless=True)
    assert again.success is True, again.error
    assert again.data.cdp_healthy is True
    assert kernel.read_bytes().startswith(b"#!")
