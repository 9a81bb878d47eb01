"""Launching the browser kernel and writing its start file."""

from __future__ import annotations

import asyncio
import os
from collections.abc import Sequence
from pathlib import Path

from tide_loom_kernel.infrastructure.browser.cdp_healthcheck import note_kernel_launch
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_bytes
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.processes import describe_process, spawn_logged

INITJSON_NAME = "init.json"


def kernel_process_diagnostics(process: object) -> str:
    """Text about a launched process (pid, state, last log lines), for failure messages."""
    return describe_process(process)


class KernelLauncher:
    # Every kernel launched here runs as this user with its profile folder as the value of
    # --user-data-dir: a pid of another user's, or whose command line lacks that folder, is no
    # kernel of ours (the start's state check counts such a browser gone).
    vouches_for_kernel_identity = True

    def __init__(self, paths: RuntimePaths) -> None:
        self._paths = paths

    def write_initjson(
        self,
        runtime_id: str,
        content: str | bytes | None,
        target_dir: str | os.PathLike[str] | None = None,
    ) -> Path | None:
        """Write the server's opaque ``init.json`` (owner-only) into the profile directory.

        Nothing is written for empty content; the caller checks for the file.
        """
        if not content:
            return None
        if target_dir is None:
            directory = self._paths.browser_profile_dir(runtime_id)
        else:
            directory = Path(target_dir)
        data = content.encode("utf-8") if isinstance(content, str) else bytes(content)
        path = directory / INITJSON_NAME
        atomic_write_bytes(path, data)
        return path

    def build_command(
        self,
        kernel_path: str | os.PathLike[str],
        runtime_id: str,
        *,
        encrypted_store_path: str | None = None,
        debug_port: int | None = None,
        extra_args: Sequence[str] | None = None,
    ) -> list[str]:
        argv = [
            str(kernel_path),
            f"--user-data-dir={self._paths.browser_profile_dir(runtime_id)}",
            "--no-first-run",
            "--no-default-browser-check",
        ]
        if debug_port is not None:
            # 0: the kernel opens a free port of its choice and names it in its IPC hello.
            argv.append(f"--remote-debugging-port={int(debug_port)}")
            argv.append("--remote-debugging-address=127.0.0.1")
        if encrypted_store_path:
            argv.append(f"--encrypted-store-path={encrypted_store_path}")
        argv += [str(arg) for arg in extra_args or ()]
        return argv

    async def launch(
        self,
        kernel_path: str | os.PathLike[str],
        runtime_id: str,
        *,
        encrypted_store_path: str | None = None,
        debug_port: int | None = None,
        extra_args: Sequence[str] | None = None,
    ) -> asyncio.subprocess.Process:
        argv = self.build_command(
            kernel_path,
            runtime_id,
            encrypted_store_path=encrypted_store_path,
            debug_port=debug_port,
            extra_args=extra_args,
        )
        # One start of a runtime at a time: its log keeps this run and the one before.
        process = await spawn_logged(
            argv, log_file=self._paths.kernel_log_file(runtime_id), keep_previous_run=True
        )
        # The health check of this start confirms that the port is served by this process.
        note_kernel_launch(debug_port, process.pid)
        return process
