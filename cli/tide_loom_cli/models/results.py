"""Results of the browser, profile and proxy commands."""

from __future__ import annotations

import os
from typing import Annotated, Any

from pydantic import AfterValidator, field_validator

from tide_loom_cli.models.base import CliResponse
from tide_loom_cli.models.browser import proxy_url_for_display


class BrowserItem(CliResponse):
    """One browser of ``browser list``. A proxy password is never part of a listing."""

    id: str
    name: str
    type: str
    source: str
    desc: str | None = None
    mode: str | None = None
    proxy_type: int | None = None
    dynamic_proxy: str | None = None
    # Shown without its password; a browser without a proxy skips the masking call.
    custom_proxy: Annotated[str, AfterValidator(proxy_url_for_display)] | None = None
    static_proxy_id: int | None = None
    confirm_before_use: bool = False
    profile: str | None = None
    state: str | None = None
    session_name: str | None = None
    session_names: list[str] | None = None
    active_session_count: int = 0
    created_at_ms: int | None = None
    updated_at_ms: int | None = None


class BrowserListResult(CliResponse):
    browsers: list[BrowserItem]
    total: int


class BrowserCreateResult(CliResponse):
    id: str
    name: str
    type: str
    desc: str | None = None
    imported_cookies: int | None = None
    imported_ls_domains: int | None = None
    import_warnings: list[str] | None = None


class BrowserUpdateResult(CliResponse):
    id: str
    name: str
    warning: str | None = None


class BrowserDeleteResult(CliResponse):
    id: str
    name: str


class ProfileItem(CliResponse):
    """A profile that can seed a browser: a local Chrome profile or a managed browser's."""

    profile_id: str
    profile_name: str | None = None
    source_type: str
    browser_name: str | None = None
    account_email: str | None = None
    browser_id: str | None = None
    desc: str | None = None
    path: str | None = None

    @field_validator("path", mode="before")
    @classmethod
    def _path_as_text(cls, value: Any) -> Any:
        # Profile discovery hands over path objects as well as texts.
        return os.fspath(value) if isinstance(value, os.PathLike) else value


class ProfileListResult(CliResponse):
    local_profiles: list[ProfileItem]
    managed_profiles: list[ProfileItem]
    total: int


class ImportProfileResult(CliResponse):
    channel: str
    cookies_count: int = 0
    ls_domains_count: int = 0
    files_copied: int = 0
    dirs_copied: int = 0
    warnings: list[str] = []


class RegionItem(CliResponse):
    code: str
    name: str


class RegionsResult(CliResponse):
    regions: list[RegionItem]
