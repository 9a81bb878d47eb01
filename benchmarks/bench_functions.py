"""Call overhead of toolkit functions against equivalent Python functions.

Prints, per case, the time per call of each and the ratio (toolkit / Python). Run after
`bash scripts/setup`, which installs the test modules into build/test-modules.
"""

import pathlib
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "build" / "test-modules"))

import _loom_probe as probe  # noqa: E402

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


def make_adder(n):
    def add(x):
        return x + n

    return add


service, py_service = probe.Service(), Service()

CASES = [
    ("positional", lambda: probe.two(1, 2), lambda: two(1, 2)),
    ("keyword", lambda: probe.two(a=1, b=2), lambda: two(a=1, b=2)),
    ("defaults + keyword-only", lambda: probe.kwonly(1, k=3), lambda: kwonly(1, k=3)),
    ("*args / **kwargs", lambda: probe.gather(1, 2, x=3), lambda: gather(1, 2, x=3)),
    ("method", lambda: service.describe(1), lambda: py_service.describe(1)),
    ("late-bound global", lambda: probe.call_helper(1), lambda: call_helper(1)),
    ("closure creation + call", lambda: probe.make_adder(1)(2), lambda: make_adder(1)(2)),
]


def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    number = 200_000
    empty = per_call(lambda: None, number)  # the lambda wrapper each case pays
    print(f"{'case':26} {'toolkit ns':>11} {'python ns':>10} {'ratio':>7}")
    for name, ours, theirs in CASES:
        t_ours = (per_call(ours, number) - empty) * 1e9
        t_theirs = (per_call(theirs, number) - empty) * 1e9
        print(f"{name:26} {t_ours:11.1f} {t_theirs:10.1f} {t_ours / t_theirs:7.2f}")


if __name__ == "__main__":
    main()
