"""When a session server ends by itself: once no request has come for its idle timeout.

The timeout is the one the opens handed it (``OpenParams.idle_timeout``, from the session
idle-timeout variable of the open's environment; the latest given counts). A server without a
running browser ends after that timeout, or after ``NO_BROWSER_IDLE_SECONDS`` when it was given
none: nothing else would ever end it. A server with a browser ends (stopping the browser) only
when it was given a timeout; otherwise it runs until it is stopped.

The clock runs only while no request is being served, so a long open never counts as idle.
"""

from __future__ import annotations

import contextlib
import math
import time
from collections.abc import Iterator

NO_BROWSER_IDLE_SECONDS = 60.0


class IdleClock:
    def __init__(self) -> None:
        self.timeout: float | None = None  # the one the opens gave, in seconds
        self._serving = 0
        self._idle_since = time.monotonic()

    def take_timeout(self, seconds: int | None) -> None:
        """An open's idle timeout; none (or a value that is not positive) keeps the current."""
        if seconds is not None and seconds > 0:
            self.timeout = float(seconds)

    @contextlib.contextmanager
    def serving(self) -> Iterator[None]:
        """Around one request: the clock stands still, and starts again from its end."""
        self._serving += 1
        try:
            yield
        finally:
            self._serving -= 1
            self._idle_since = time.monotonic()

    def remaining(self, *, has_browser: bool) -> float:
        """Seconds until the server has been idle long enough to end (0 or less: it has);
        infinite while a request is being served or no timeout applies."""
        limit = self.timeout
        if limit is None and not has_browser:
            limit = NO_BROWSER_IDLE_SECONDS
        if limit is None or self._serving:
            return math.inf
        return self._idle_since + limit - time.monotonic()
