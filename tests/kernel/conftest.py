"""Every kernel test runs under the process guard (tests/support/fixtures.py holds the fixtures
the kernel tests share with the other trees)."""

import pytest


@pytest.fixture(autouse=True)
async def _guard_processes(process_guard):
    """Kill what a test left running, then fail it if any process of ours is still alive."""
    return process_guard
