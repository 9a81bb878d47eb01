"""How long a session server waits at each step of ending its browser and gateway (asked to
close, SIGTERM, SIGKILL; see ``session.ending``): ``TIDE_LOOM_SESSION_END_WAIT`` seconds each
where the environment it was started with (the open's) sets it, else the default."""

from __future__ import annotations

import logging
import math
from collections.abc import Mapping

from tide_loom_kernel.infrastructure.runtime.ending import DEFAULT_WAITS, EndWaits

END_WAIT_ENV = "TIDE_LOOM_SESSION_END_WAIT"

logger = logging.getLogger(__name__)


def end_waits_from(environ: Mapping[str, str]) -> EndWaits:
    text = environ.get(END_WAIT_ENV)
    if text is None:
        return DEFAULT_WAITS
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not math.isfinite(seconds) or seconds <= 0:
        logger.warning(
            "%s=%r is not a number of seconds above 0: the default waits apply",
            END_WAIT_ENV,
            text,
        )
        return DEFAULT_WAITS
    return EndWaits.each(seconds)
