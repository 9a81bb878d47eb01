"""A forwarded command whose answer is awaited later (the log upload) and abandoned while it
waits is freed by one garbage collection, its context manager exited, as the same code in
Python is: the dispatcher keeps nothing of it out of the collector's sight."""

from __future__ import annotations

import sys
import types

from support.abandon import EnteredBack, Snag, abandon
from support.daemon import daemon_request

SYSTEM_MODULE = "tide_loom_cli.commands.system"


async def test_an_abandoned_forwarded_upload_is_collected(courier, monkeypatch):
    snag, exits = Snag(), []

    async def execute_report_log_async():
        async with EnteredBack(exits):
            await snag

    system = types.ModuleType(SYSTEM_MODULE)
    system.execute_report_log_async = execute_report_log_async
    monkeypatch.setitem(sys.modules, SYSTEM_MODULE, system)

    # Handed straight on: a reference kept here would keep the task alive.
    assert await abandon(courier.handle_forwarded_command("report-log", daemon_request()), snag)
    assert exits == ["GeneratorExit"]
