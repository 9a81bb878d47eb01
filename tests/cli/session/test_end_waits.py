"""A session server's end waits come from the environment it was started with (the open's): a
number of seconds above 0 sets each; anything else leaves the defaults, and the server's log
says why."""

from __future__ import annotations

import logging

import pytest
from tide_loom_cli.session.server.end_waits import END_WAIT_ENV, end_waits_from
from tide_loom_kernel.infrastructure.runtime.ending import DEFAULT_WAITS, EndWaits


@pytest.mark.parametrize(
    ("value", "waits", "warned"),
    [
        (None, DEFAULT_WAITS, False),
        ("0.5", EndWaits(close=0.5, term=0.5, kill=0.5), False),
        ("30", EndWaits(close=30.0, term=30.0, kill=30.0), False),
        ("0", DEFAULT_WAITS, True),
        ("-1", DEFAULT_WAITS, True),
        ("soon", DEFAULT_WAITS, True),
        ("nan", DEFAULT_WAITS, True),
        ("inf", DEFAULT_WAITS, True),
    ],
)
def test_the_end_waits_setting(value, waits, warned, caplog):
    environ = {} if value is None else {END_WAIT_ENV: value}
    with caplog.at_level(logging.WARNING):
        assert end_waits_from(environ) == waits
    said = [r.getMessage() for r in caplog.records]
    assert said == ([f"{END_WAIT_ENV}={value!r} is not a number of seconds above 0: the default "
                     "waits apply"] if warned else [])  # fmt: skip
