"""A start, prefetch or gateway restart abandoned where it waits is freed by one garbage
collection, every context manager it entered exited, as the same code in Python is: what it
keeps across the wait stays visible to the collector."""

import pytest
from support.abandon import EnteredBack, Snag, abandon
from support.builders import gateway_payload
from tide_loom_kernel.domain.enums import BrowserStatus
from tide_loom_kernel.domain.models import RuntimeRecord
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore

BROWSER = "b-1"


class Locks:
    """A lock manager whose locks point back at the task holding them."""

    def __init__(self, exits, snag=None):
        self.exits, self.snag = exits, snag

    def acquire(self, browser_id, timeout):
        return EnteredBack(self.exits, self.snag)


class Hanging:
    """Any awaited host call: waits at the snag."""

    def __init__(self, snag):
        self.snag = snag

    def __getattr__(self, name):
        async def call(*args, **kwargs):
            await self.snag

        return call


def make_service(ignite, tmp_path, locks, server=None):
    paths = RuntimePaths(tmp_path / "root")
    return ignite.IgniteService(
        paths,
        object(),
        RuntimeRecordStore(paths),
        locks,
        object(),
        IpcConnectionPool(),
        server if server is not None else object(),
        {},
        {"machine_code": "mc-1"},
    )


@pytest.mark.parametrize("where", ["lock wait", "locked start"])
async def test_an_abandoned_start_is_collected(ignite, tmp_path, monkeypatch, where):
    snag, exits = Snag(), []
    # The test keeps no reference to the service: only the start does.
    held = [make_service(ignite, tmp_path, Locks(exits, snag if where == "lock wait" else None))]

    async def _execute_locked(self, *args, **kwargs):
        await snag

    monkeypatch.setattr(ignite.IgniteService, "_execute_locked", _execute_locked, raising=False)

    assert await abandon(held.pop().execute(BROWSER), snag)
    assert exits == ([] if where == "lock wait" else ["GeneratorExit"])


@pytest.mark.parametrize("where", ["lock wait", "start configuration"])
async def test_an_abandoned_gateway_restart_is_collected(ignite, tmp_path, where):
    snag, exits = Snag(), []
    service = make_service(
        ignite, tmp_path, Locks(exits, snag if where == "lock wait" else None), Hanging(snag)
    )
    record = RuntimeRecord(browser_id=BROWSER, gateway_pid=4101, gateway_version="4.1.0")
    service._runtimes[BROWSER] = {
        "state": BrowserStatus.RUNNING,
        "record": record,
        "gateway_launch_payload": gateway_payload(web_port=4300).model_dump(),
        "server_browser_id": "srv-1",
    }
    held = [service]
    del service  # the test keeps no reference to the service: only the restart does

    assert await abandon(held.pop().restart_gateway(BROWSER), snag)
    assert exits == ([] if where == "lock wait" else ["GeneratorExit"])


async def test_an_abandoned_prefetch_is_collected(ignite, tmp_path):
    snag = Snag()
    held = [make_service(ignite, tmp_path, Locks([]), Hanging(snag))]

    assert await abandon(held.pop().ensure_binaries(BROWSER), snag)
