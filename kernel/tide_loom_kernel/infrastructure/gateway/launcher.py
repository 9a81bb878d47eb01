"""Launching the local proxy gateway."""

from __future__ import annotations

import asyncio
import os
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import safe_component
from tide_loom_kernel.infrastructure.runtime.processes import spawn_logged


class GatewayLauncher:
    async def launch(
        self,
        gateway_path: str | os.PathLike[str],
        encrypted_payload: str | bytes | None,
        *,
        log_dir: str | os.PathLike[str],
        log_name: str,
    ) -> asyncio.subprocess.Process:
        """Start the gateway; its encrypted payload goes to it on stdin, one line."""
        if not encrypted_payload:
            raise ValueError("gateway launch needs an encrypted payload")
        payload = (
            encrypted_payload.encode("utf-8")
            if isinstance(encrypted_payload, str)
            else bytes(encrypted_payload)
        )
        name = safe_component(log_name, "gateway log name")
        directory = Path(log_dir)
        argv = [str(gateway_path), "--log-dir", str(directory), "--log-name", name]
        argv.append("--payload-stdin")
        # The log keeps this run and the one before. Every run of the server's browser writes
        # it: one still running goes on writing into the previous-run file.
        return await spawn_logged(
            argv,
            log_file=directory / f"gateway-{name}.log",
            stdin_data=payload.rstrip(b"\n") + b"\n",
            keep_previous_run=True,
        )
