"""The settings that shape a session server's exchanges with the product's server: its address,
the API key, the proxies and the trusted certificates, each as the kernel's client takes it. A
server keeps those of the open that started it for its whole life; the launcher compares an
open's own with them before it lets the server serve that open.

The server's file holds them as digests salted anew by each server, never as values: an API key
or a proxy's password is neither written nor shown, and a differing setting is named only.
"""

from __future__ import annotations

import hashlib
import json
import secrets
from collections.abc import Mapping

from pydantic import BaseModel, ConfigDict
from tide_loom_kernel.config import API_KEY_ENV, SERVER_URL_ENV
from tide_loom_kernel.infrastructure.api.client_options import environment_proxies

from tide_loom_cli.conf.env import reading_environ
from tide_loom_cli.conf.settings import Settings, get_settings
from tide_loom_cli.errors import CLISettingsError

SERVER_URL = "the server URL"
API_KEY = "the API key"
# Proxy variables by the URL pattern the kernel's client mounts their proxy on.
_PROXIES = {"http://": "HTTP_PROXY", "https://": "HTTPS_PROXY", "all://": "ALL_PROXY"}
NO_PROXY = "NO_PROXY"
_CERTIFICATES = ("SSL_CERT_FILE", "SSL_CERT_DIR")


class ExchangeDigests(BaseModel):
    """A server's exchange settings, each as a digest salted with ``salt``."""

    model_config = ConfigDict(frozen=True)

    salt: str
    digests: dict[str, str]

    @classmethod
    def of(cls, settings: Mapping[str, str | None]) -> ExchangeDigests:
        salt = secrets.token_hex(16)
        return cls(salt=salt, digests=_digests(settings, salt))

    def differing(self, settings: Mapping[str, str | None]) -> list[str]:
        """The names of the settings in ``settings`` that differ from these, in their order."""
        theirs = _digests(settings, self.salt)
        return [name for name, digest in theirs.items() if self.digests.get(name) != digest]


def stored_settings() -> Settings | None:
    """The settings file as read here; none where it cannot be read (an open then says why)."""
    try:
        return get_settings()
    except CLISettingsError:
        return None


def exchange_settings(environ: Mapping[str, str], stored: Settings | None) -> dict[str, str | None]:
    """Each exchange setting's value under ``environ`` and the settings file ``stored``: the
    address the environment gives over the file's, the file's key over the environment's."""
    proxies = environment_proxies(environ)
    server_url = environ.get(SERVER_URL_ENV) or (stored.server_url if stored else None)
    values: dict[str, str | None] = {
        SERVER_URL: (server_url or "").strip().rstrip("/") or None,
        API_KEY: (stored.api_key if stored else None) or environ.get(API_KEY_ENV) or None,
    }
    for pattern, name in _PROXIES.items():
        values[name] = proxies.get(pattern)
    values[NO_PROXY] = " ".join(sorted(p for p, url in proxies.items() if url is None)) or None
    for name in _CERTIFICATES:
        values[name] = environ.get(name) or None
    return values


def exchange_settings_of(environ: Mapping[str, str]) -> dict[str, str | None]:
    """``exchange_settings`` with the settings file of the root ``environ`` names."""
    with reading_environ(environ):
        return exchange_settings(environ, stored_settings())


def _digests(settings: Mapping[str, str | None], salt: str) -> dict[str, str]:
    return {
        name: hashlib.sha256(json.dumps([salt, name, value]).encode()).hexdigest()
        for name, value in settings.items()
    }
