"""Times several callables side by side in one process: every round times each case once, in
turn, so drift (frequency scaling, other load) hits all cases alike; the result per case is the
median over the rounds."""

import statistics
import timeit
from collections.abc import Callable


def medians(cases: dict[str, Callable[[], object]], number: int, rounds: int) -> dict[str, float]:
    """Seconds per call of each case: the median over `rounds` rounds of `number` calls."""
    timers = {name: timeit.Timer(fn) for name, fn in cases.items()}
    for timer in timers.values():
        timer.timeit(number)  # warm up
    samples: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, timer in timers.items():
            samples[name].append(timer.timeit(number) / number)
    return {name: statistics.median(times) for name, times in samples.items()}


def print_ratio(case: str, ours_ns: float, theirs_ns: float, goal: float | None) -> None:
    """One row: both times, the ratio and the goal it is measured against."""
    ratio = ours_ns / theirs_ns
    verdict = "" if goal is None else ("  ok" if ratio <= goal else "  above goal")
    goal_text = "-" if goal is None else f"<= {goal:.2f}"
    print(f"{case:<52} {ours_ns:9.1f} {theirs_ns:10.1f} {ratio:7.2f} {goal_text:>8}{verdict}")


def print_header() -> None:
    print(f"{'case':<52} {'toolkit ns':>9} {'python ns':>10} {'ratio':>7} {'goal':>8}")
