"""loom::chars reads a str's characters in place: a str nothing else holds (an attribute made
anew on each read) stays alive while they are read, in a loop over it or across an await."""

import os
import textwrap

import _loom_probe_unheld as texts
import pytest
from support.valgrind import assert_reads_freed_memory, needs_valgrind, run_under_valgrind

READ = textwrap.dedent("""
    import asyncio
    import _loom_probe_unheld as texts

    class Holder:
        @property
        def name(self):
            return "/".join(["\\u00e9" * 40] * 4)

        async def pause(self):
            for _ in range(3):
                await asyncio.sleep(0)
            [("x" * 300 + str(i)) for i in range(200)]

    async def read():
        return READER(Holder())

    assert asyncio.run(read()) == 3
""")


READERS = ["texts.slashes_in_name", "await texts.slashes_after_await"]


@pytest.fixture(scope="module")
def under_valgrind():
    cases = {reader: READ.replace("READER", reader) for reader in READERS}
    return run_under_valgrind(cases, os.path.dirname(texts.__file__))


@needs_valgrind
@pytest.mark.parametrize("reader", READERS, ids=["loop over a temporary", "kept across an await"])
def test_the_characters_of_an_unheld_str_are_read_while_it_lives(under_valgrind, reader):
    assert_reads_freed_memory(under_valgrind[reader], False)
