"""Kernel settings: where the product server is, the API key, and where runtimes live on disk.

Values come from the configuration mapping the host passes in (the client's ``kernel_config()``);
``TIDE_LOOM_SERVER_URL`` overrides the server address, and ``TIDE_LOOM_API_KEY`` and
``TIDE_LOOM_KERNEL_ROOT`` fill in the API key and the runtime root when the mapping has none.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

from pydantic import BaseModel, ConfigDict, SecretStr, field_validator

SERVER_URL_ENV = "TIDE_LOOM_SERVER_URL"
API_KEY_ENV = "TIDE_LOOM_API_KEY"
KERNEL_ROOT_ENV = "TIDE_LOOM_KERNEL_ROOT"
HTTP_TIMEOUT_ENV = "TIDE_LOOM_HTTP_TIMEOUT"

DEFAULT_HTTP_TIMEOUT = 30.0


def default_root_dir(environ: Mapping[str, str] | None = None) -> Path:
    env = os.environ if environ is None else environ
    configured = env.get(KERNEL_ROOT_ENV)
    if configured:
        return Path(configured).expanduser()
    return Path.home() / ".tide-loom" / "kernel"


class KernelSettings(BaseModel):
    """Resolved kernel settings. The API key is a ``SecretStr`` so that no repr or log shows it."""

    model_config = ConfigDict(extra="ignore", frozen=True)

    server_url: str | None = None
    api_key: SecretStr | None = None
    root_dir: str | None = None
    http_timeout: float = DEFAULT_HTTP_TIMEOUT
    trust_env: bool = True

    @field_validator("server_url")
    @classmethod
    def _check_server_url(cls, value: str | None) -> str | None:
        if value is None or not value.strip():
            return None
        value = value.strip().rstrip("/")
        parts = urlsplit(value)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"server URL must be an http(s) URL with a host, got {value!r}")
        return value

    @field_validator("http_timeout")
    @classmethod
    def _check_timeout(cls, value: float) -> float:
        if value <= 0:
            raise ValueError("http_timeout must be positive")
        return value

    @classmethod
    def from_config(
        cls,
        config: KernelSettings | Mapping[str, Any] | None = None,
        *,
        environ: Mapping[str, str] | None = None,
    ) -> KernelSettings:
        if isinstance(config, KernelSettings):
            return config
        env = os.environ if environ is None else environ
        values: dict[str, Any] = {k: v for k, v in dict(config or {}).items() if v is not None}
        if env.get(SERVER_URL_ENV):
            values["server_url"] = env[SERVER_URL_ENV]
        if not values.get("api_key") and env.get(API_KEY_ENV):
            values["api_key"] = env[API_KEY_ENV]
        if not values.get("root_dir") and env.get(KERNEL_ROOT_ENV):
            values["root_dir"] = env[KERNEL_ROOT_ENV]
        if env.get(HTTP_TIMEOUT_ENV):
            values["http_timeout"] = env[HTTP_TIMEOUT_ENV]
        return cls.model_validate(values)

    def api_key_value(self) -> str | None:
        return self.api_key.get_secret_value() if self.api_key is not None else None

    def resolved_root_dir(self) -> Path:
        if self.root_dir:
            return Path(self.root_dir).expanduser()
        return default_root_dir()
