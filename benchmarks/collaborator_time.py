"""Time spent inside stand-in collaborators, so a benchmark can charge what is left of the wall
time to the code under test alone.

    @timed
    def lookup(...): ...
    collaborator_time.spent = 0.0  # before the measured run
"""

import functools
import time

spent = 0.0


def timed(fn):
    @functools.wraps(fn)
    def call(*args, **kwargs):
        global spent
        start = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            spent += time.perf_counter() - start

    return call


def timed_async(fn):
    @functools.wraps(fn)
    async def call(*args, **kwargs):
        global spent
        start = time.perf_counter()
        try:
            return await fn(*args, **kwargs)
        finally:
            spent += time.perf_counter() - start

    return call
