"""Result of a page extraction."""

from __future__ import annotations

from tide_loom_cli.models.base import CliResponse


class StealthExtractResult(CliResponse):
    """``content`` is left out when it was written to ``output``."""

    url: str
    final_url: str | None = None
    status_code: int | None = None
    content_type: str
    title: str | None = None
    content: str | None = None
    output: str | None = None
    length: int
