"""The kernel's result record: every service answers with an ``OperationResult``."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict


class ErrorInfo(BaseModel):
    model_config = ConfigDict(extra="ignore")

    error_code: int
    name: str
    phase: str
    message: str
    retryable: bool = False
    next_action: str | None = None
    details: dict[str, Any] | None = None


class ResultMeta(BaseModel):
    model_config = ConfigDict(extra="ignore")

    timestamp_ms: int
    duration_ms: int | None = None


class OperationResult[DataT](BaseModel):
    """Outcome of a kernel operation; ``data`` is typed per operation: ``OperationResult[X]``."""

    model_config = ConfigDict(extra="ignore")

    success: bool
    error: ErrorInfo | None = None
    meta: ResultMeta | None = None
    data: DataT | None = None
