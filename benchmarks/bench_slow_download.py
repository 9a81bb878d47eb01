"""A build of a real size over a slow, steady link: does the first or second open install it, and
how much crosses the link?

The stand-in server on 127.0.0.1 serves a kernel archive of ``--size-mb`` (default 200, a
browser build's size) at ``--rate-mb`` a second (default 1). Each open does what a start's binary
step does: offers the kernel to the daemon's download cache (which waits up to 180 s), then
hands what it did not install to the kernel's installer. As in a session's server, a start goes
on after its open stops waiting (300 s); the next open picks it up. Printed per open: how it
ended and when; then the bytes served as a multiple of the archive. Goal: installed by the
second open, under 1.3 times the archive served. The run is bounded by ``--max-seconds``.

    GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096 PYTHONPATH=build/stage-NAME \\
        .venv/bin/python benchmarks/bench_slow_download.py [--size-mb 200] [--rate-mb 1]
"""

import argparse
import asyncio
import os
import tempfile
import time
from pathlib import Path

from tide_loom_cli.session.action_specs import OPEN_TIMEOUT_SECONDS
from tide_loom_kernel.application import ignite
from tide_loom_kernel.application.install_binary import InstallBinaryService
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.standin.server import StandInServer

VERSION = "130.0.1"
MIB = 1 << 20


async def binary_step(paths: RuntimePaths, url: str) -> str:
    """A start's binary step for the kernel: the daemon's cache first, then the installer."""
    if await ignite.ensure_binary_from_daemon_cache(paths, "kernel", VERSION, url):
        return "installed through the daemon's cache"
    result = await InstallBinaryService(paths).execute(url, "kernel", version=VERSION)
    if result.success:
        return "installed, after the daemon's cache stopped waiting"
    return f"DOWNLOAD_FAILED: Failed to install kernel: {result.error.message}"


async def opens(paths: RuntimePaths, url: str, max_seconds: float) -> None:
    began = time.monotonic()
    start: asyncio.Task[str] | None = None
    number = 0
    while time.monotonic() - began < max_seconds:
        number += 1
        if start is None:
            start = asyncio.create_task(binary_step(paths, url))
        left = max_seconds - (time.monotonic() - began)
        done, _ = await asyncio.wait({start}, timeout=min(OPEN_TIMEOUT_SECONDS, left))
        at = time.monotonic() - began
        if not done:
            print(f"open {number}: no answer within {OPEN_TIMEOUT_SECONDS:g} s at {at:.0f} s; "
                  "the start goes on")  # fmt: skip
            continue
        outcome = start.result()
        print(f"open {number}: {outcome} at {at:.0f} s")
        if not outcome.startswith("DOWNLOAD_FAILED"):
            return
        start = None
    if start is not None:
        start.cancel()
        await asyncio.gather(start, return_exceptions=True)
    print(f"not installed within {max_seconds:g} s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=200.0)
    parser.add_argument("--rate-mb", type=float, default=1.0)
    parser.add_argument("--max-seconds", type=float, default=900.0)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-slow-download-") as folder:
        os.environ["TIDE_LOOM_DOWNLOAD_CACHE_DIR"] = str(Path(folder) / "download-cache")
        paths = RuntimePaths(Path(folder) / "root")
        with StandInServer() as server:
            server.archive_padding = int(options.size_mb * MIB)
            server.download_rate = options.rate_mb * MIB
            built = time.monotonic()
            size = len(server.archive("kernel", VERSION))
            print(f"archive: {size / MIB:.1f} MB (built in {time.monotonic() - built:.1f} s), "
                  f"served at {options.rate_mb:g} MB/s")  # fmt: skip
            asyncio.run(opens(paths, server.download_url("kernel", VERSION), options.max_seconds))
            served = server.body_bytes_sent
        print(f"served: {served / MIB:.1f} MB, {served / size:.2f} times the archive "
              "(goal: under 1.3)")  # fmt: skip


if __name__ == "__main__":
    main()
