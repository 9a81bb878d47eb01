"""Test data built in one call: installer archives, gateway launch payloads and the answer of an
open."""

from __future__ import annotations

import io
import tarfile
import zipfile
from collections.abc import Iterable
from typing import Any

from tide_loom_cli.models import OpenResult
from tide_loom_kernel.domain.models import (
    GatewayInboundInfo,
    GatewayLaunchPayload,
    GatewayProxyInfo,
    GatewayWebServerInfo,
)


def zip_archive(files: dict[str, bytes], mode: int = 0o755) -> bytes:
    """A zip of `files` (name to content), each member recorded with permission bits `mode`."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in files.items():
            info = zipfile.ZipInfo(name)
            info.external_attr = mode << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def tar_archive(files: dict[str, bytes], mode: int = 0o644) -> bytes:
    """A gzipped tar of `files` (name to content) as regular members with permission bits `mode`."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def gateway_payload(
    web_port: int = 1,
    proxy_infos: Iterable[GatewayProxyInfo] | None = None,
    *,
    inbound_type: str | None = None,
    **fields,
) -> GatewayLaunchPayload:
    """A complete launch payload: web server on `web_port` (token "tok"), inbound 4100 as "u"/"p"
    (of `inbound_type` when given), the `proxy_infos` lines (one direct line when None).
    `fields` replace any top-level field."""
    inbound = {"port": 4100, "username": "u", "password": "p"}
    if inbound_type is not None:
        inbound["proxy_type"] = inbound_type
    lines = [GatewayProxyInfo(proxy_type="direct")] if proxy_infos is None else list(proxy_infos)
    values = {
        "log_path": "/tmp/gw",
        "named_pipe_address": "/tmp/gw.sock",
        "inbound_info": GatewayInboundInfo(**inbound),
        "proxy_infos": lines,
        "web_server_info": GatewayWebServerInfo(
            web_server_port=str(web_port), web_server_token="tok"
        ),
    }
    return GatewayLaunchPayload(**(values | fields))


def open_result_fields(**fields: Any) -> dict[str, Any]:
    """What a session server answers for an open (the fields of `OpenResult`): browser "b1", a
    stealth browser, opened afresh at about:blank in session "work" under the "allow" reuse
    policy, no process ids. `fields` replace or add any field."""
    values = {
        "session_name": "work",
        "browser_key": "stealth:b1",
        "browser_id": "b1",
        "browser_type": "stealth",
        "url": "about:blank",
        "browser_reuse_policy": "allow",
        "reused": False,
    }
    return values | fields


def open_result(**fields: Any) -> OpenResult:
    """The `OpenResult` of `open_result_fields(**fields)`."""
    return OpenResult(**open_result_fields(**fields))
