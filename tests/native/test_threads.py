"""The same toolkit functions called from worker threads at once."""

import asyncio
import threading

import _loom_probe as probe


def workload(seed):
    """Touches binding, late-bound globals, closures, methods, classes and a GIL release."""
    results = []
    for i in range(200):
        n = seed * 1000 + i
        results.append(probe.call_helper(n) == 2 * n)
        results.append(probe.make_adder(n)(1) == n + 1)
        results.append(probe.kwonly(n, k=i) == (n, 2, i, probe._UNSET))
        results.append(probe.gather(n, i, key=i) == (n, (i,), {"key": i}))
        results.append(probe.Service().describe(n) == ("service", n))
        results.append(probe.Point(n, i).total() == n + i)
        results.append(probe.blocking_sum(n, i) == n + i)
    return all(results)


def test_plain_threads():
    outcomes = {}

    def run(seed):
        try:
            outcomes[seed] = workload(seed)
        except BaseException as error:  # reported below, with the thread it came from
            outcomes[seed] = error

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert outcomes == {seed: True for seed in range(8)}


async def test_to_thread_alongside_coroutines():
    threaded = [asyncio.to_thread(workload, seed) for seed in range(8)]
    awaited = [probe.add_later(i, i) for i in range(50)]
    results = await asyncio.gather(*threaded, *awaited)
    assert results[:8] == [True] * 8
    assert results[8:] == [2 * i for i in range(50)]
