"""What a module under test did: its log records (through caplog), its timing records (a
stand-in for `log_perf`), the calls made to a stand-in logger and to a stand-in host function."""

from __future__ import annotations

import logging
import sys
from collections.abc import Iterable
from typing import Any


class LogRecords:
    """Called, the records one logger has written so far in this test, in order.

    Records of `level` and above are captured from the moment the recorder exists.
    """

    def __init__(self, caplog, logger: str, level: int = logging.DEBUG) -> None:
        caplog.set_level(level, logger=logger)
        self._caplog = caplog
        self.logger = logger

    def __call__(self) -> list[logging.LogRecord]:
        return [r for r in self._caplog.records if r.name == self.logger]


def messages(records: Iterable[logging.LogRecord]) -> list[str]:
    return [r.getMessage() for r in records]


def events(records: Iterable[logging.LogRecord]) -> list[tuple[int, str]]:
    """(level, message) of each record."""
    return [(r.levelno, r.getMessage()) for r in records]


def traces(records: Iterable[logging.LogRecord], prefix: str) -> list[str]:
    """The messages that start with `prefix` (trace lines such as "ignite phase=...")."""
    return [m for m in messages(records) if m.startswith(prefix)]


def perf_steps(records: Iterable[logging.LogRecord]) -> list[str]:
    """The steps of the timing records among `records` (as the real `log_perf` writes them)."""
    return [r.perf_step for r in records if hasattr(r, "perf_step")]


class PerfRecorder:
    """Stands in for `log_perf(logger, component, step, start, **fields)`: keeps each timing
    record's step and fields in `calls` (in order), `first` and `last` (by step).

    `logger` (a logger name), `component` and `leading` (the first field names), when given, are
    asserted on every call.
    """

    def __init__(self, *, logger: str | None = None, component=None, leading=()) -> None:
        self.expected_logger = logger
        self.expected_component = component
        self.leading = list(leading)
        self.calls: list[tuple[str, dict]] = []
        self.first: dict[str, dict] = {}
        self.last: dict[str, dict] = {}

    def __call__(self, logger, component, step, start, **fields) -> None:
        if self.expected_logger is not None:
            assert logger.name == self.expected_logger
        if self.expected_component is not None:
            assert component == self.expected_component
        if self.leading:
            assert list(fields)[: len(self.leading)] == self.leading
        self.record(step, fields)

    def record(self, step: str, fields: dict) -> None:
        self.calls.append((step, fields))
        self.first.setdefault(step, fields)
        self.last[step] = fields

    def steps(self) -> list[str]:
        return [step for step, _ in self.calls]


class RecordingLogger:
    """Stands in for a module's logger; keeps each call with the exception being handled then."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, level):
        def log(message, *args, **kwargs):
            self.calls.append((level, message, args, kwargs, sys.exception()))

        return log


class CallRecorder:
    """A stand-in for a host function: records each call's arguments and answers with
    `result`, or raises `error`."""

    def __init__(self, result: Any = None, error: BaseException | None = None) -> None:
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.result = result
        self.error = error

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result
