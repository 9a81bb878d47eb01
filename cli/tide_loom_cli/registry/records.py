"""Records of the local browser registry."""

from __future__ import annotations

import hashlib

from pydantic import BaseModel, ConfigDict, Field

from tide_loom_cli.enums import BrowserSource, BrowserType

# Columns of the browsers table, in the order of ``RegistryBrowser``'s fields.
BROWSER_COLUMNS = (
    "id",
    "name",
    "type",
    "source",
    "desc",
    "mode",
    "proxy_type",
    "dynamic_proxy",
    "custom_proxy",
    "static_proxy_id",
    "confirm_before_use",
    "profile",
    "source_profile",
    "api_key_hash",
    "created_at_ms",
    "updated_at_ms",
)


class RegistryBrowser(BaseModel):
    """One browser as the registry stored it when it was read: a snapshot, not a live view.

    ``custom_proxy`` may hold proxy credentials, so ``repr`` leaves it out.
    """

    # Validation is built on the first record read, not when the command line starts.
    model_config = ConfigDict(frozen=True, defer_build=True)

    id: str
    name: str
    type: BrowserType
    source: BrowserSource
    desc: str = ""
    mode: str = "normal"
    proxy_type: int | None = None
    dynamic_proxy: str | None = None
    custom_proxy: str | None = Field(default=None, repr=False)
    static_proxy_id: int | None = None
    confirm_before_use: bool = False
    profile: str | None = None
    source_profile: str | None = None
    api_key_hash: str | None = None
    created_at_ms: int
    updated_at_ms: int


def compute_api_key_hash(api_key: str) -> str:
    """The tag that records carry for the API key they belong to; the key itself is never stored."""
    return hashlib.sha256(api_key.encode("utf-8")).hexdigest()
