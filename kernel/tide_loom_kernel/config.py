"""Kernel settings: where the product server is, the API key, and where runtimes live on disk.

Values come from the configuration mapping the host passes in (the client's ``kernel_config()``);
``TIDE_LOOM_SERVER_URL`` overrides the server address, and ``TIDE_LOOM_API_KEY`` and
``TIDE_LOOM_KERNEL_ROOT`` fill in the API key and the runtime root when the mapping has none.
``TIDE_LOOM_HTTP_TIMEOUT`` and ``TIDE_LOOM_LISTING_TIMEOUT`` override the two waits.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

from pydantic import BaseModel, ConfigDict, SecretStr, ValidationError, field_validator

from tide_loom_kernel.infrastructure.runtime.environment import (
    current_environ,
    expand_home,
    home_dir,
)

SERVER_URL_ENV = "TIDE_LOOM_SERVER_URL"
API_KEY_ENV = "TIDE_LOOM_API_KEY"
KERNEL_ROOT_ENV = "TIDE_LOOM_KERNEL_ROOT"
HTTP_TIMEOUT_ENV = "TIDE_LOOM_HTTP_TIMEOUT"
LISTING_TIMEOUT_ENV = "TIDE_LOOM_LISTING_TIMEOUT"

DEFAULT_HTTP_TIMEOUT = 30.0
# The server's browser listing only refreshes local data, and a command lists what it has
# when the refresh fails: a server that does not answer must not hold it up for long.
DEFAULT_LISTING_TIMEOUT = 5.0

# Settings that the environment overrides, under the variable's name.
_OVERRIDING_ENV = {
    "server_url": SERVER_URL_ENV,
    "http_timeout": HTTP_TIMEOUT_ENV,
    "listing_timeout": LISTING_TIMEOUT_ENV,
}


class KernelSettingsError(ValueError):
    """A setting's value is unusable; the message names the setting or variable, on one line."""


def default_root_dir(environ: Mapping[str, str] | None = None) -> Path:
    env = current_environ() if environ is None else environ
    configured = env.get(KERNEL_ROOT_ENV)
    if configured:
        return expand_home(configured)
    return home_dir() / ".tide-loom" / "kernel"


class KernelSettings(BaseModel):
    """Resolved kernel settings. The API key is a ``SecretStr`` so that no repr or log shows it."""

    # Validation is built by the first command that talks to the server, not by every start.
    model_config = ConfigDict(extra="ignore", frozen=True, defer_build=True)

    server_url: str | None = None
    api_key: SecretStr | None = None
    root_dir: str | None = None
    http_timeout: float = DEFAULT_HTTP_TIMEOUT
    listing_timeout: float = DEFAULT_LISTING_TIMEOUT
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

    @field_validator("http_timeout", "listing_timeout")
    @classmethod
    def _check_timeout(cls, value: float) -> float:
        # "nan" and "inf" read as floats too: neither is a wait anyone can keep.
        if not math.isfinite(value) or value <= 0:
            raise ValueError("must be a positive number of seconds")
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
        env = current_environ() if environ is None else environ
        values: dict[str, Any] = {k: v for k, v in dict(config or {}).items() if v is not None}
        if not values.get("api_key") and env.get(API_KEY_ENV):
            values["api_key"] = env[API_KEY_ENV]
        if not values.get("root_dir") and env.get(KERNEL_ROOT_ENV):
            values["root_dir"] = env[KERNEL_ROOT_ENV]
        from_env: set[str] = set()
        for field, name in _OVERRIDING_ENV.items():
            if env.get(name):
                values[field] = env[name]
                from_env.add(field)
        try:
            return cls.model_validate(values)
        except ValidationError as exc:
            raise KernelSettingsError(_one_line(exc, from_env)) from None

    def api_key_value(self) -> str | None:
        return self.api_key.get_secret_value() if self.api_key is not None else None

    def resolved_root_dir(self) -> Path:
        if self.root_dir:
            return expand_home(self.root_dir)
        return default_root_dir()


def _one_line(exc: ValidationError, from_env: set[str]) -> str:
    """What is wrong with each setting, named as the user set it (variable or setting)."""
    problems = []
    for error in exc.errors(include_url=False, include_input=False):
        field = str(error["loc"][0]) if error["loc"] else "settings"
        source = _OVERRIDING_ENV[field] if field in from_env else f'the setting "{field}"'
        reason = error["msg"].removeprefix("Value error, ")
        problems.append(f"{source}: {reason}")
    return "; ".join(problems) + "."
