"""The records every command answers with."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, model_validator

from tide_loom_cli.error_codes import cli_error_name


class CliResponse(BaseModel):
    """Base of every command result. Results are keyword-built; unknown keywords are refused.

    A result's validator is built when the first one is made, not at import: the command line
    imports every result type, while a run makes only one or two of them.
    """

    model_config = ConfigDict(extra="forbid", defer_build=True)


class ErrorResponse(CliResponse):
    """A failed command: the message, the error code (client or kernel) and its name.

    Errors raised without a name of their own hand over none: the code's name stands in then.
    """

    error: str
    error_code: int
    error_name: str | None = None
    error_data: Any = None

    @model_validator(mode="after")
    def _name_the_code(self) -> ErrorResponse:
        # Errors raised without a name of their own still answer with one: their code's.
        if self.error_name is None:
            self.error_name = cli_error_name(self.error_code)
        return self
