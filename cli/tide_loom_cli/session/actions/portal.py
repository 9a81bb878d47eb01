"""Parameters of the open action: which browser, how to start it and which URL to open."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict, Field


class OpenParams(BaseModel):
    """Built by the ``browser open`` command and again by the command daemon from its request.

    ``custom_proxy`` may carry proxy credentials, so ``repr`` leaves it out.
    """

    # Validation is built on the first open, not when the command line starts.
    model_config = ConfigDict(extra="forbid", defer_build=True)

    url: str
    browser_type: str
    headed: bool = False
    private: bool = False
    browser_id: str
    profile_dir: str | None = None
    browser_name: str | None = None
    browser_description: str | None = None
    browser_mode: str | None = None
    proxy_type: int | None = None
    dynamic_proxy: str | None = None
    custom_proxy: str | None = Field(default=None, repr=False)
    static_proxy_id: int | None = None
    auto_dialog: bool = True
    allow_restart_chrome: bool = False
    restart_confirmation_command: str | None = None
    profile_directory: str | None = None
    idle_timeout: int | None = None
    session_limit: int | None = None
    browser_reuse_policy: str = "allow"
