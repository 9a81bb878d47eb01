"""A py::handle borrows its object: set from an attribute read, which nothing named holds (as a
variable, an element of a vector, a struct's field), returned by a function whose own
py::object owned it (alone or in an optional), read after its owner was assigned again or in
the loop iteration after its owner's, kept in a vector past its owner's block, or kept in
static storage past the call that handed it the object, it reads freed memory, as
check-coroutine-locals says when it refuses those shapes; the forms it lets pass (a py::object
read, a value kept in the module) read only what they own."""

import os
import textwrap

import _loom_probe_unheld as probe
import pytest
from support.valgrind import assert_reads_freed_memory, needs_valgrind, run_under_valgrind

# An attribute made anew on each read, read by FUNCTION.
ATTRIBUTE = textwrap.dedent("""
    import _loom_probe_unheld as probe

    class Holder:
        @property
        def value(self):
            return "x" * 300 + str(id(self))

    for _ in range(3):
        assert probe.FUNCTION(Holder()).startswith("x" * 300)
""")
# The first value FUNCTION was handed, asked for once that value is gone.
FIRST = textwrap.dedent("""
    import _loom_probe_unheld as probe

    first = "first" * 100 + str(id(object()))
    assert probe.FUNCTION(first) is first
    del first
    [("y" * 500 + str(i)) for i in range(200)]
    assert probe.FUNCTION("second" * 100).startswith("first")
""")
# (function, what it runs, whether it reads freed memory); those that do come last.
CASES = [
    ("object_of_attribute", ATTRIBUTE, False),
    ("first_in_module", FIRST, False),
    ("handle_of_attribute", ATTRIBUTE, True),
    ("first_in_static", FIRST, True),
    ("handle_returned_by_its_owner", ATTRIBUTE, True),
    ("handle_after_its_owner_is_reassigned", ATTRIBUTE, True),
    ("handle_pushed_into_a_vector", ATTRIBUTE, True),
    ("handle_in_a_designated_field", ATTRIBUTE, True),
    ("optional_handle_returned_by_its_owner", ATTRIBUTE, True),
    ("handles_kept_past_their_loop", ATTRIBUTE, True),
    ("handle_read_in_the_next_iteration", ATTRIBUTE, True),
]


@pytest.fixture(scope="module")
def under_valgrind():
    """Each case that reads freed memory runs in a process of its own (the first with the safe
    ones): valgrind reports a read through the same calls as an earlier one only once."""
    cases = {function: code.replace("FUNCTION", function) for function, code, _ in CASES}
    safe = {function: cases[function] for function, _, bad in CASES if not bad}
    hazards = [function for function, _, bad in CASES if bad]
    runs = {}
    for n, hazard in enumerate(hazards):
        batch = {**(safe if n == 0 else {}), hazard: cases[hazard]}
        runs |= run_under_valgrind(batch, os.path.dirname(probe.__file__))
    return runs


@needs_valgrind
@pytest.mark.parametrize(("function", "invalid_read"), [(f, bad) for f, _, bad in CASES])
def test_only_the_borrowed_handle_reads_freed_memory(under_valgrind, function, invalid_read):
    assert_reads_freed_memory(under_valgrind[function], invalid_read)
