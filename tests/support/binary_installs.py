"""A kernel binary downloaded and installed the two ways a start gets one: by the kernel's
installer, and through the command daemon's download cache. Each answers whether it installed,
and the line of its failure."""

from __future__ import annotations

import asyncio

import pytest
from tide_loom_cli.command_daemon import downloads
from tide_loom_kernel.application.install_binary import InstallBinaryService

# The cache's caller waits this long at most (generous: it ends on the download's end).
CACHE_WAIT = 60.0


async def install_with_service(paths, url, version):
    result = await InstallBinaryService(paths).execute(url, "kernel", version=version)
    return result.success, result.error.message if result.error else None


async def install_with_daemon(paths, url, version):
    record = await asyncio.to_thread(
        downloads.ensure_download_task_installed,
        resource_id=f"kernel:{version}",
        url=url,
        binary_type="kernel",
        version=version,
        root_dir=str(paths.root),
        timeout_seconds=CACHE_WAIT,
    )
    installed = record.status in ("success", "cache-hit") and record.install_status == "installed"
    return installed, record.error or record.install_error


INSTALLERS = pytest.mark.parametrize(
    "install", [install_with_service, install_with_daemon], ids=["installer", "daemon-cache"]
)
