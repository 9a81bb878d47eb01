"""The records every command answers with."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, ValidationInfo, field_validator

from tide_loom_cli.error_codes import cli_error_name


class CliResponse(BaseModel):
    """Base of every command result. Results are keyword-built; unknown keywords are refused."""

    model_config = ConfigDict(extra="forbid")


class ErrorResponse(CliResponse):
    """A failed command: the message, the error code (client or kernel) and its name."""

    error: str
    error_code: int
    error_name: str
    error_data: Any = None

    @field_validator("error_name", mode="before")
    @classmethod
    def _name_of_code(cls, value: Any, info: ValidationInfo) -> Any:
        # Errors raised without a name of their own still answer with one: their code's.
        if value is None and "error_code" in info.data:
            return cli_error_name(info.data["error_code"])
        return value
