"""A module's own `asyncio` name with its fixed waits cut short, so tests of timed steps run fast
while they still see the delays the module asked for. Never patch the real asyncio: rebind the
module's name (the `fast_clock` fixture does)."""

import asyncio


class FastClock:
    """asyncio itself, with `sleep` waiting `scale` times as long and `wait_for` giving up after
    `bound_scale` times its timeout.

    A `wait_for` bounds an event: its timeout is cut short only for a test meant to run it out
    (a shortened bound gives out under load before an answer the test expects). The delays asked
    for are kept in `sleeps` and `wait_timeouts` (so a test sees the module's constants
    unchanged). `settle`, when set, is awaited in place of a sleep.
    """

    def __init__(self, scale: float = 0.05, bound_scale: float = 1.0) -> None:
        self.scale = scale
        self.bound_scale = bound_scale
        self.sleeps: list[float] = []
        self.wait_timeouts: list[float | None] = []
        self.settle = None

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def sleep(self, delay, result=None):
        self.sleeps.append(delay)
        if self.settle is not None:
            await self.settle()
            return result
        return await asyncio.sleep(delay * self.scale, result)

    def wait_for(self, awaitable, timeout):
        self.wait_timeouts.append(timeout)
        return asyncio.wait_for(awaitable, None if timeout is None else timeout * self.bound_scale)
