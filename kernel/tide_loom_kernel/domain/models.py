"""Models of the start configuration exchange, the gateway description and the runtime record.

Fields the server may leave out have defaults; assignment after construction is allowed (the
start flow fills some fields in step by step) and is not revalidated. Credentials stay out of
``repr`` (and so out of logs and tracebacks) but are dumped: they are sent and stored by design.
"""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field

from tide_loom_kernel.domain.enums import BrowserProfileMode, BrowserStatus


class _Model(BaseModel):
    model_config = ConfigDict(extra="ignore")


class ResolutionConfig(_Model):
    switcher: int = 1
    name: str | None = None


class AdvancedCustomConfig(_Model):
    resolution: ResolutionConfig | None = None


class AdvancedConfig(_Model):
    custom: AdvancedCustomConfig | None = None
    os: int = 1
    resolution: ResolutionConfig | None = None


class GatewayInboundInfo(_Model):
    """The local proxy the browser connects to."""

    port: int
    username: str
    password: str = Field(..., repr=False)
    proxy_type: str = "socks5"
    address: str = "127.0.0.1"


class GatewayProxyInfo(_Model):
    """One upstream line of the gateway; ``proxy_type`` "direct" means no upstream proxy."""

    proxy_type: str
    idx: str = "0"
    address: str = ""
    port: int = 0
    username: str | None = None
    password: str | None = Field(default=None, repr=False)


class GatewayWebServerInfo(_Model):
    web_server_port: str
    web_server_token: str = Field(..., repr=False)


class GatewayLaunchPayload(_Model):
    log_path: str = ""
    named_pipe_address: str = ""
    log_level: str = "info"
    inbound_info: GatewayInboundInfo
    proxy_infos: list[GatewayProxyInfo] = []
    web_server_info: GatewayWebServerInfo


class StartConfigCustomProxy(_Model):
    # Frozen: the start service keeps it inside an immutable, hashable settings record.
    model_config = ConfigDict(extra="ignore", frozen=True)

    proxy_protocol: str
    proxy_host: str
    proxy_port: int
    proxy_username: str | None = None
    proxy_password: str | None = Field(default=None, repr=False)


class StartConfigRaw(_Model):
    run_type: int = 2


class StartConfigIpc(_Model):
    browser_window_name: str
    from_client_pipe: str
    is_pipe: bool = False
    rnclient_window_name: str
    to_client_pipe: str


class StartConfigRequest(_Model):
    """Everything the server needs to hand out the start configuration of one browser."""

    browser_id: str
    machine_code: str = ""
    os_type: str | None = None
    os_arch: str | None = None
    os_version: str | None = None
    client_runtime_version: str | None = None
    user_data_path: str | None = None
    advanced: AdvancedConfig | None = None
    raw: StartConfigRaw | None = None
    ipc: StartConfigIpc | None = None
    proxy: dict[str, Any] | None = None
    gateway_runtime_offer: GatewayLaunchPayload | None = None
    proxy_type: int | None = None
    proxy_region: str | None = None
    static_proxy_id: int | None = None
    browser_use_type: int | str | None = None
    custom_proxy: StartConfigCustomProxy | None = None


class StartConfigResponse(_Model):
    """The server's start configuration; the ``encrypted_*`` values are opaque to the kernel."""

    success: bool = False
    error_message: str | None = None
    browser_id: str | None = None
    session_id: int | None = None
    proxy_type: int | None = None
    browser_app_version: str | None = None
    kernel_version: str | None = None
    kernel_download_url: str | None = None
    gateway_version: str | None = None
    gateway_download_url: str | None = None
    relay_version: str | None = None
    relay_download_url: str | None = None
    encrypted_user_data_path: str | None = None
    encrypted_initjson: str | None = None
    encrypted_gateway_payload: str | None = None


class RuntimeRecord(_Model):
    """Persisted description of a started browser, keyed by its local runtime id (``browser_id``).

    It holds the gateway's inbound credentials, so the record store keeps it owner-only.
    """

    browser_id: str
    runtime_nonce: str | None = None
    launch_generation: int | None = None
    browser_name: str | None = None
    browser_description: str | None = None
    browser_mode: BrowserProfileMode | None = None
    browser_pid: int | None = None
    gateway_pid: int | None = None
    relay_pid: int | None = None
    gateway_ipc_endpoint: str | None = None
    gateway_launch_payload: dict[str, Any] | None = Field(default=None, repr=False)
    proxy_type: int | None = None
    proxy_region: str | None = None
    static_proxy_id: int | None = None
    browser_ipc_endpoint: str | None = None
    cdp_port: int | None = None
    kernel_version: str | None = None
    gateway_version: str | None = None
    gateway_download_url: str | None = None
    relay_version: str | None = None
    relay_download_url: str | None = None
    state: BrowserStatus = BrowserStatus.RUNNING
    # Start times of the launched processes (``process_util.process_start_time``), taken at
    # launch: with them a recorded pid is known to be the same process, not a later one.
    browser_started: str | None = None
    gateway_started: str | None = None
    # The boot they were taken in (/proc/sys/kernel/random/boot_id): a record of an earlier boot
    # names no process of ours at all.
    boot_id: str | None = None
