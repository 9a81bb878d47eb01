"""The records every command answers with."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict


class CliResponse(BaseModel):
    """Base of every command result. Results are keyword-built; unknown keywords are refused."""

    model_config = ConfigDict(extra="forbid")


class ErrorResponse(CliResponse):
    """A failed command: the message, the error code (client or kernel) and its name."""

    error: str
    error_code: int
    error_name: str
    error_data: Any = None
