"""Timing records of the command side: one debug line per timed step."""

from __future__ import annotations

import logging
from collections.abc import Mapping
from typing import Any


def log_perf(logger: logging.Logger, message_format: str, fields: Mapping[str, Any]) -> None:
    """Log ``fields`` (a step's "stage", its "elapsed_ms" and context) with ``message_format``.

    The record keeps a copy of the fields as ``perf_fields`` and the stage as ``perf_step``, so
    handlers can aggregate without parsing text. Records are written at debug level.
    """
    snapshot = dict(fields)
    logger.debug(
        message_format,
        snapshot,
        extra={"perf_step": snapshot.get("stage"), "perf_fields": snapshot},
    )
