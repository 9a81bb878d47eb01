"""Call overhead of toolkit functions against equivalent Python functions, side by side.

Each case calls the function through a local name on both sides (no module attribute lookup on
one side only); the cost of the calling lambda itself is measured alongside and taken off both.
Prints, per case, the time per call of each, the ratio (toolkit / Python) and its goal. Run after
`bash scripts/setup`, which installs the test modules into build/test-modules.

"global read and written" has no goal: a rebound module-level name goes through the dict's own
store, and its next read through a lookup, where the interpreter writes and reads the dict's
entries in place. Doing the same took CPython's private dict layout, which changes between
versions, for about 40 ns on a write module code makes a few times per process.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "build" / "test-modules"))

import _loom_probe as probe  # noqa: E402
from side_by_side import medians, print_header, print_ratio  # noqa: E402

UNSET = probe._UNSET


def two(a, b):
    return (a, b)


def kwonly(a, b=2, *, k, flag=UNSET):
    return (a, b, k, flag)


def gather(first, *rest, **options):
    return (first, rest, options)


class Service:
    kind = "service"

    def describe(self, x):
        return (self.kind, x)


def call_helper(x):
    return helper(x)


def helper(x):
    return x * 2


counter = 0


def bump():
    global counter
    counter = counter + 1
    return counter


def make_adder(n):
    def add(x):
        return x + n

    return add


service, py_service = probe.Service(), Service()

# (case, toolkit call, Python call, goal)
CASES = [
    ("positional", lambda f=probe.two: f(1, 2), lambda f=two: f(1, 2), 1.0),
    ("keyword", lambda f=probe.two: f(a=1, b=2), lambda f=two: f(a=1, b=2), None),
    ("defaults + keyword-only", lambda f=probe.kwonly: f(1, k=3), lambda f=kwonly: f(1, k=3), 1.0),
    ("*args / **kwargs", lambda f=probe.gather: f(1, 2, x=3), lambda f=gather: f(1, 2, x=3), None),
    ("method", lambda s=service: s.describe(1), lambda s=py_service: s.describe(1), 1.0),
    ("late-bound global", lambda f=probe.call_helper: f(1), lambda f=call_helper: f(1), 1.0),
    ("global read and written", lambda f=probe.bump: f(), lambda f=bump: f(), None),
    (
        "closure creation + call",
        lambda f=probe.make_adder: f(1)(2),
        lambda f=make_adder: f(1)(2),
        1.0,
    ),
]
NUMBER = 20_000
ROUNDS = 41


def main():
    calls = {"empty": lambda f=None: None}  # the lambda each case is called through
    for name, ours, theirs, _ in CASES:
        calls[f"toolkit {name}"] = ours
        calls[f"python {name}"] = theirs
    times = medians(calls, NUMBER, ROUNDS)
    print_header()
    for name, _, _, goal in CASES:
        ours = (times[f"toolkit {name}"] - times["empty"]) * 1e9
        theirs = (times[f"python {name}"] - times["empty"]) * 1e9
        print_ratio(name, ours, theirs, goal)


if __name__ == "__main__":
    main()
