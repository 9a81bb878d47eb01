"""Deep chains of coroutines for side-by-side tests of the toolkit's coroutines: the Python chain
every toolkit chain is compared with, and a recursion limit raised for the length of a test.

    @pytest.mark.parametrize("chain", [py_chain, cases.chain], ids=["python", "toolkit"])
    async def test_deep(chain, deep_recursion): ...
"""

import sys

import pytest


async def py_chain(awaitable, depth):
    """`depth` coroutines, each awaiting the next; the innermost awaits `awaitable`. Gives its
    result plus `depth`."""
    if depth == 0:
        return await awaitable
    return await py_chain(awaitable, depth - 1) + 1


@pytest.fixture
def deep_recursion():
    """Room for chains tens of thousands of levels deep, for this test only."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(60_000)
    yield
    sys.setrecursionlimit(limit)
