"""Timing records: one log line per timed step, with its context fields."""

from __future__ import annotations

import logging
import time
from typing import Any


def log_perf(
    logger: logging.Logger,
    component: str,
    step: str,
    start_perf_counter: float,
    **fields: Any,
) -> float:
    """Log the time elapsed since ``start_perf_counter`` (a ``time.perf_counter()`` reading).

    The record's message reads ``perf <component>.<step> elapsed_ms=<ms> key=value ...``; the same
    values are attached as ``perf_component``, ``perf_step``, ``elapsed_ms`` and ``perf_fields`` so
    that handlers can aggregate without parsing text. Returns the elapsed milliseconds.
    """
    elapsed_ms = round((time.perf_counter() - start_perf_counter) * 1000.0, 3)
    suffix = "".join(f" {key}={value}" for key, value in fields.items())
    logger.info(
        "perf %s.%s elapsed_ms=%.3f%s",
        component,
        step,
        elapsed_ms,
        suffix,
        extra={
            "perf_component": component,
            "perf_step": step,
            "elapsed_ms": elapsed_ms,
            "perf_fields": dict(fields),
        },
    )
    return elapsed_ms
