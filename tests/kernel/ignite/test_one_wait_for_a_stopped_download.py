"""A start whose kernel another fetcher is downloading, stopped: the daemon's cache waits for it
as long as a download may make no progress, and the kernel's installer after it does not wait
again for the holder it gave up on."""

import asyncio
import json
import os

from tide_loom_cli.command_daemon import downloads
from tide_loom_kernel.application import kept_downloads
from tide_loom_kernel.infrastructure.runtime.file_lock import take_lock_now
from tide_loom_kernel.standin.server import DEFAULT_VERSIONS

REMOTE = "b-remote"
KERNEL, GATEWAY = DEFAULT_VERSIONS["kernel"], DEFAULT_VERSIONS["gateway"]
# The waits are bounded far below this; a start that waits twice does not end within it.
WAIT = 60.0


async def test_a_start_waits_once_for_a_stopped_download(
    start_service, standin_server, install_standin, monkeypatch
):
    install_standin("gateway", GATEWAY)
    kept = kept_downloads.kept_download(start_service._paths, "kernel", KERNEL)
    kept.path.write_bytes(b"\0" * 1000)
    kept.info_path.write_text(json.dumps({"size": 100_000}))
    # The cache's wait, lowered, ends; the installer's, were it waited again, would not.
    monkeypatch.setattr(kept_downloads, "STALL_SECONDS", 0.5)
    ensure_in_cache = downloads.ensure_download_task_installed

    def cache_then_no_stall_bound(**kwargs):
        record = ensure_in_cache(**kwargs)
        kept_downloads.STALL_SECONDS = 3600.0
        return record

    monkeypatch.setattr(downloads, "ensure_download_task_installed", cache_then_no_stall_bound)
    held = take_lock_now(kept.lock_path, doing="downloading the kernel, stopped")
    try:
        result = await asyncio.wait_for(
            start_service.ensure_binaries(REMOTE, proxy_region="eu"), WAIT
        )
    finally:
        os.close(held)

    assert (result.error.name, result.error.phase) == ("DOWNLOAD_FAILED", "download_binary")
    assert result.error.message == (
        f"Failed to install kernel: another download of kernel {KERNEL} (process {os.getpid()}, "
        "downloading the kernel, stopped) has made no progress for 1 s, at 1000 bytes; let it "
        "finish or end it, then try again"
    )
    assert not [r for r in standin_server.requests if r.path.startswith("/downloads/")]
