"""C++ coroutines driven by asyncio and by Python code, as native coroutines are."""

import asyncio
import collections.abc
import gc
import importlib.machinery
import sys
import threading
import traceback
import types
import weakref

import _loom_coro_cases as cases
import pytest


async def later(value):
    await asyncio.sleep(0)
    return value


async def boom(exc):
    await asyncio.sleep(0)
    raise exc


class Pause:
    """Awaitable that suspends `times` times, then returns `result`; records what is thrown in."""

    def __init__(self, result=None, times=1):
        self.result = result
        self.times = times
        self.seen = []

    def __await__(self):
        try:
            for _ in range(self.times):
                yield
        except BaseException as exc:
            self.seen.append(type(exc).__name__)
            raise
        return self.result


def run_by_send(coro):
    """Drives a coroutine by hand, as a trampoline would, and returns its result."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def test_module_is_the_built_extension():
    assert cases.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_looks_like_a_native_coroutine():
    coro = cases.guarded(Pause(), [])
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert (coro.__name__, coro.__qualname__) == ("guarded", "Cases.guarded")
    assert repr(coro).startswith("<coroutine object Cases.guarded at 0x")
    awaited = coro.__await__()  # a wrapper to iterate, as with the interpreter's coroutines
    assert awaited is not coro and iter(awaited) is awaited
    assert weakref.ref(coro)() is coro
    assert (coro.cr_running, coro.cr_suspended, coro.cr_await) == (False, False, None)
    coro.send(None)
    assert (coro.cr_running, coro.cr_suspended) == (False, True)
    assert coro.cr_await is not None
    coro.__qualname__ = "renamed"
    assert "renamed" in repr(coro)
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        coro.__name__ = 1
    with pytest.raises(TypeError):
        type(coro)()
    coro.close()


async def by_await(coro):
    return await coro


async def by_task(coro):
    return await asyncio.create_task(coro)


async def by_gather(coro):
    (result,) = await asyncio.gather(coro)
    return result


async def by_wait_for(coro):
    return await asyncio.wait_for(coro, timeout=10)


async def by_send(coro):
    return run_by_send(coro)


DRIVERS = [by_await, by_task, by_gather, by_wait_for]


@pytest.mark.parametrize("drive", DRIVERS)
@pytest.mark.parametrize("value", [(1, 2), (), None, ValueError("as a value")])
async def test_result_arrives_whole(drive, value):
    assert await drive(cases.await_value(later(value))) is value


@pytest.mark.parametrize("value", [(1, 2), (), None])
async def test_result_arrives_whole_by_hand(value):
    assert await by_send(cases.await_value(Pause(value, times=2))) is value


@pytest.mark.parametrize("value", [None, 3, (1, 2), KeyError("k")])
def test_the_last_send_raises_stop_iteration_as_python_does(value):
    async def twin():
        return await Pause(value)

    def stop_of(coro):
        coro.send(None)
        handled = LookupError("handled")
        try:
            raise handled
        except LookupError:
            with pytest.raises(StopIteration) as stop:
                coro.send(None)
        return stop.value, handled

    (ours, handled), (theirs, _) = stop_of(cases.await_value(Pause(value))), stop_of(twin())
    assert (type(ours), ours.args, ours.value) == (type(theirs), theirs.args, theirs.value)
    assert ours.value is value
    if value is None:
        assert ours.__context__ is handled


def test_asyncio_run():
    assert asyncio.run(cases.await_value(later((1, 2)))) == (1, 2)


async def test_awaits_what_python_awaits():
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    done.set_result("done")
    pending = loop.create_future()
    loop.call_soon(pending.set_result, "pending")
    assert await cases.await_value(done) == "done"
    assert await cases.await_value(pending) == "pending"
    assert await cases.await_value(asyncio.sleep(0, result="slept")) == "slept"
    assert await cases.await_value(types.coroutine(lambda: (yield))()) is None
    assert await cases.await_value(cases.await_value(later(3))) == 3
    assert await cases.await_attribute(types.SimpleNamespace(aw=later(4)), "aw") == 4


class NotAnIterator:
    def __await__(self):
        return 1


@pytest.mark.parametrize(
    ("awaitable", "message"),
    [
        (1, "object int can't be used in 'await' expression"),
        (NotAnIterator(), "__await__\\(\\) returned non-iterator of type 'int'"),
    ],
)
async def test_not_awaitable(awaitable, message):
    with pytest.raises(TypeError, match=message):
        await cases.await_value(awaitable)


def traceback_names(error):
    return [frame.name for frame in traceback.extract_tb(error.__traceback__)]


async def chain(awaitable, depth):  # what cases.chain does, as Python writes it
    if depth == 0:
        return await awaitable
    return await chain(awaitable, depth - 1) + 1


async def with_cpp_body(cm, awaitable, log):  # what cases.with_cpp_body does
    async def body(value):
        log.append(value)
        return await awaitable

    async with cm as value:
        return await body(value)


@pytest.mark.parametrize(
    ("ours", "theirs"),
    [
        (cases.chain, chain),
        (
            lambda awaitable, _: cases.with_cpp_body(Manager(), awaitable, []),
            lambda awaitable, _: with_cpp_body(Manager(), awaitable, []),
        ),
    ],
    ids=["chain", "async-with-body"],
)
async def test_error_lists_every_cpp_coroutine_it_passed(ours, theirs):
    tracebacks = []
    for make in (ours, theirs):
        with pytest.raises(KeyError) as raised:
            await make(boom(KeyError("deep")), 3)
        tracebacks.append(raised.value)
    ours_names, theirs_names = (traceback_names(error) for error in tracebacks)
    assert ours_names == ["<lambda>" if name == "body" else name for name in theirs_names]
    cpp_entries = [
        frame
        for frame in traceback.extract_tb(tracebacks[0].__traceback__)
        if frame.filename.endswith("cases.cpp")
    ]
    assert cpp_entries and all(frame.lineno > 0 for frame in cpp_entries)


def test_endless_cpp_recursion_stops_at_the_recursion_limit():
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        run_by_send(cases.bottomless())


async def test_cpp_awaits_cpp():
    assert await cases.chain(later(1), 3) == 4
    assert await asyncio.create_task(cases.chain(Pause(10, times=3), 5)) == 15
    exc = KeyError("deep")
    with pytest.raises(KeyError) as raised:
        await cases.chain(boom(exc), 4)
    assert raised.value is exc


@pytest.mark.parametrize(
    ("kind", "error", "message"),
    [
        ("value_error", ValueError, "bad value"),
        ("invalid_argument", ValueError, "bad argument"),
        ("out_of_range", IndexError, "too far"),
        ("runtime_error", RuntimeError, "broken"),
        ("stop_iteration", RuntimeError, "coroutine raised StopIteration"),
    ],
)
@pytest.mark.parametrize("drive", [by_await, by_task, by_send])
async def test_cpp_exceptions_translate(kind, error, message, drive):
    with pytest.raises(error) as raised:
        await drive(cases.fail_after(Pause(), kind))
    assert str(raised.value) == message
    if kind == "stop_iteration":
        assert isinstance(raised.value.__cause__, StopIteration)
        assert raised.value.__cause__.args == ("stopped",)


async def test_python_error_keeps_its_identity():
    exc = LookupError("same object")
    with pytest.raises(LookupError) as raised:
        await cases.fail_after(later(exc), "python")
    assert raised.value is exc


async def cancel_task(coro):
    task = asyncio.create_task(coro)
    await asyncio.sleep(0)
    task.cancel()
    await task


async def cancel_python_caller(coro):
    async def caller():
        return await coro

    await cancel_task(caller())


async def cut_by_wait_for(coro):
    await asyncio.wait_for(coro, timeout=0.01)


async def cut_by_timeout(coro):
    async with asyncio.timeout(0.01):
        await coro


# `guarded` on its own and under three C++ coroutines awaiting each other: an error passing up
# the chain reaches each level's handler, innermost first, as it passes Python frames.
GUARDED = [
    pytest.param(cases.guarded, 0, id="alone"),
    pytest.param(cases.guarded_chain, 3, id="in-chain"),
]


def levels(depth, error):
    return [f"level {n} {error}" for n in range(1, depth + 1)]


@pytest.mark.parametrize(("make", "depth"), GUARDED)
@pytest.mark.parametrize(
    ("cut", "error"),
    [
        (cancel_task, asyncio.CancelledError),
        (cancel_python_caller, asyncio.CancelledError),
        (cut_by_wait_for, TimeoutError),
        (cut_by_timeout, TimeoutError),
    ],
)
async def test_cancellation_reaches_the_await(cut, error, make, depth):
    fut = asyncio.get_running_loop().create_future()
    log = []
    with pytest.raises(error):
        await cut(make(fut, log))
    # CancelledError passed the Exception-only handler after its clean-up ran, and reached the
    # future the frame was awaiting.
    assert log == ["cleanup CancelledError", *levels(depth, "CancelledError")]
    assert fut.cancelled()


@pytest.mark.parametrize(("make", "depth"), GUARDED)
async def test_exception_at_the_await_is_handled(make, depth):
    fut = asyncio.get_running_loop().create_future()
    log = []
    task = asyncio.create_task(make(fut, log))
    await asyncio.sleep(0)
    fut.set_exception(ValueError("from the future"))
    assert await task == "handled"
    assert log == ["handled ValueError"]


@pytest.mark.parametrize(("make", "depth"), GUARDED)
def test_close_runs_clean_up(make, depth):
    pause = Pause()
    log = []
    coro = make(pause, log)
    coro.send(None)
    assert coro.cr_await is not None
    assert coro.close() is None
    assert pause.seen == ["GeneratorExit"]
    assert log == ["cleanup GeneratorExit", *levels(depth, "GeneratorExit")]
    assert coro.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_close_reports_ignored_generator_exit():
    coro = cases.stubborn(Pause(), Pause())
    coro.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()
    assert coro.cr_suspended
    coro.close()
    assert not coro.cr_suspended


@pytest.mark.parametrize(("make", "depth"), GUARDED)
def test_finaliser_closes_a_dropped_frame(monkeypatch, make, depth):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    log = []
    coro = make(Pause(), log)
    coro.send(None)
    del coro
    assert log == ["cleanup GeneratorExit", *levels(depth, "GeneratorExit")]
    assert unraisable == []

    coro = cases.stubborn(Pause(), Pause())
    coro.send(None)
    del coro
    (report,) = unraisable
    assert report.exc_type is RuntimeError
    assert str(report.exc_value) == "coroutine ignored GeneratorExit"


@pytest.mark.parametrize("stop", ["throw", "close"])
def test_stopping_before_start_runs_nothing(stop):
    log = []
    coro = cases.guarded(Pause(), log)
    if stop == "throw":
        exc = KeyError("early")
        with pytest.raises(KeyError) as raised:
            coro.throw(exc)
        assert raised.value is exc
    else:
        assert coro.close() is None
    assert log == []
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


class NoThrow:
    """Awaitable whose iterator has neither throw() nor close()."""

    def __await__(self):
        return iter([None])


class Absorb:
    """Awaitable whose iterator catches what is thrown in and finishes with a result."""

    def __await__(self):
        try:
            yield
        except KeyError:
            return "absorbed"


class Persist:
    """Awaitable whose iterator catches what is thrown in and suspends again."""

    def __await__(self):
        try:
            yield "first"
        except KeyError:
            yield "second"
        return "finished"


def test_throw_goes_to_the_awaited_iterator_first():
    pause = Pause()
    log = []
    coro = cases.guarded(pause, log)
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value == "handled"
    assert pause.seen == ["KeyError"]
    assert log == ["handled KeyError"]

    coro = cases.guarded(NoThrow(), log := [])
    coro.send(None)
    with pytest.raises(StopIteration):
        coro.throw(KeyError("k"))
    assert log == ["handled KeyError"]

    coro = cases.await_value(Absorb())
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value == "absorbed"

    coro = cases.await_value(Persist())
    assert coro.send(None) == "first"
    assert coro.throw(KeyError("k")) == "second"
    assert run_by_send(coro) == "finished"


def test_throw_signatures():
    coro = cases.guarded(Pause(), log := [])
    coro.send(None)
    with pytest.raises(TypeError, match="exceptions must be classes or instances"):
        coro.throw(1)
    with pytest.warns(DeprecationWarning), pytest.raises(TypeError, match="separate value"):
        coro.throw(KeyError("k"), "v")
    with pytest.raises(TypeError, match="at least 1 argument"):
        coro.throw()
    with pytest.warns(DeprecationWarning, match="signature of throw"), pytest.raises(StopIteration):
        coro.throw(KeyError, "made from the class")
    assert log == ["handled KeyError"]


class Reenter:
    """Awaitable that sends into the coroutine awaiting it."""

    coro = None

    def __await__(self):
        self.coro.send(None)
        yield


def reenter():
    awaitable = Reenter()
    awaitable.coro = cases.await_value(awaitable)
    awaitable.coro.send(None)


def reuse_by_send():
    coro = cases.await_value(Pause(1))
    run_by_send(coro)
    coro.send(None)


def reuse_by_await():
    coro = cases.await_value(Pause(1))
    run_by_send(coro)
    asyncio.run(by_await(coro))


def send_value_first():
    coro = cases.await_value(Pause())
    try:
        coro.send("value")
    finally:
        coro.close()


@pytest.mark.parametrize(
    ("misuse", "error", "message"),
    [
        (reenter, ValueError, "coroutine already executing"),
        (reuse_by_send, RuntimeError, "cannot reuse already awaited coroutine"),
        (reuse_by_await, RuntimeError, "cannot reuse already awaited coroutine"),
        (send_value_first, TypeError, "can't send non-None value to a just-started coroutine"),
    ],
)
def test_misuse(misuse, error, message):
    with pytest.raises(error, match=message):
        misuse()


class Manager:
    """Async context manager that records what it sees."""

    def __init__(self, suppress=False, exit_error=None):
        self.suppress = suppress
        self.exit_error = exit_error
        self.calls = []

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.calls.append("enter")
        return "value"

    async def __aexit__(self, typ, value, tb):
        await asyncio.sleep(0)
        self.calls.append((typ, value, tb))
        self.tb_is_current = value is None or tb is value.__traceback__
        if self.exit_error is not None:
            raise self.exit_error
        return self.suppress


async def test_async_with_normal_exit():
    manager = Manager()

    async def body(value):
        await asyncio.sleep(0)
        return (value, "result")

    assert await cases.with_python_body(manager, body) == ("value", "result")
    assert manager.calls == ["enter", (None, None, None)]

    manager, log = Manager(), []
    assert await cases.with_cpp_body(manager, later(7), log) == 7
    assert log == ["value"]
    assert manager.calls == ["enter", (None, None, None)]


@pytest.mark.parametrize("suppress", [False, True])
@pytest.mark.parametrize("body_kind", ["python", "cpp"])
async def test_async_with_body_raises(suppress, body_kind):
    manager = Manager(suppress=suppress)
    exc = KeyError("in body")
    if body_kind == "python":
        coro = cases.with_python_body(manager, lambda value: boom(exc))
    else:
        coro = cases.with_cpp_body(manager, boom(exc), [])
    if suppress:
        assert await coro is None
    else:
        with pytest.raises(KeyError) as raised:
            await coro
        assert raised.value is exc
    typ, value, tb = manager.calls[1]
    assert (typ, value) == (KeyError, exc)
    assert isinstance(tb, types.TracebackType) and manager.tb_is_current


async def test_async_with_sees_cancellation():
    manager = Manager(suppress=True)
    fut = asyncio.get_running_loop().create_future()
    task = asyncio.create_task(cases.with_cpp_body(manager, fut, []))
    await asyncio.sleep(0.01)
    task.cancel()
    assert await task is None  # suppressed by __aexit__, as Python's async with allows
    assert manager.calls[1][0] is asyncio.CancelledError
    assert fut.cancelled()


async def test_async_with_exit_error_chains_body_error():
    exit_error = RuntimeError("from __aexit__")
    manager = Manager(exit_error=exit_error)
    exc = KeyError("in body")
    with pytest.raises(RuntimeError) as raised:
        await cases.with_python_body(manager, lambda value: boom(exc))
    assert raised.value is exit_error
    assert raised.value.__context__ is exc


class EnterOnly:
    async def __aenter__(self):
        return None


@pytest.mark.parametrize(
    ("cm", "message"),
    [
        (1, r"^'int' object does not support the asynchronous context manager protocol$"),
        (EnterOnly(), r"'EnterOnly' object .* \(missed __aexit__ method\)"),
    ],
)
async def test_async_with_needs_a_context_manager(cm, message):
    with pytest.raises(TypeError, match=message):
        await cases.with_python_body(cm, later)


@pytest.mark.parametrize(("make", "depth"), GUARDED)
def test_gc_collects_a_suspended_cycle(make, depth):
    # task -> coroutine -> (C++ frames it awaits ->) frame parameter `holder` -> task
    loop = asyncio.new_event_loop()
    reports = []
    loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
    log = []
    try:
        holder = types.SimpleNamespace()
        fut = loop.create_future()
        holder.task = loop.create_task(make(fut, log, holder))
        loop.run_until_complete(asyncio.sleep(0))
        assert log == []
        task_ref, fut_ref = weakref.ref(holder.task), weakref.ref(fut)
        del holder, fut
        gc.collect()
        assert task_ref() is None and fut_ref() is None
        assert log == ["cleanup GeneratorExit", *levels(depth, "GeneratorExit")]
        assert reports == ["Task was destroyed but it is pending!"]
    finally:
        loop.close()


def test_gc_sees_every_python_parameter():
    values = [object() for _ in range(8)]
    coro = cases.hold_eight(*values)
    referents = gc.get_referents(coro)
    assert [any(r is v for r in referents) for v in values] == [True] * 8
    assert run_by_send(coro) == tuple(values)


def test_frames_release_what_they_hold():
    sentinel = object()
    before = sys.getrefcount(sentinel)
    for _ in range(3):
        assert run_by_send(cases.await_value(Pause(sentinel))) is sentinel
        assert run_by_send(cases.chain(Pause(1), 3)) == 4
        with pytest.warns(RuntimeWarning, match="'Cases.guarded' was never awaited"):
            cases.guarded(Pause(), [], sentinel)  # never started
        coro = cases.guarded(Pause(), [], sentinel)
        coro.send(None)
        coro.close()
        coro = cases.guarded(Pause(), [], sentinel)
        coro.send(None)
        del coro  # closed by its finaliser
        coro = cases.guarded(Pause(), [], sentinel)
        with pytest.raises(KeyError):
            coro.throw(KeyError(sentinel))
        del coro
        with pytest.raises(LookupError):
            run_by_send(cases.fail_after(Pause(LookupError(sentinel)), "python"))
    gc.collect()
    assert sys.getrefcount(sentinel) == before


def test_reinitialised_types_leave_live_objects_working():
    old = cases.await_value(later(1))
    cases.reinit_types(cases)
    new = cases.await_value(later(2))
    assert type(old) is not type(new)
    assert asyncio.iscoroutine(new)
    assert asyncio.run(old) == 1
    assert asyncio.run(new) == 2


def run_chain_in_thread(i):
    return asyncio.run(cases.chain(later(i), 3))


async def test_worker_threads():
    results = await asyncio.gather(*(asyncio.to_thread(run_chain_in_thread, i) for i in range(8)))
    assert results == [i + 3 for i in range(8)]
    coros = [cases.chain(later(i), 2) for i in range(4)]
    results = await asyncio.gather(*(asyncio.to_thread(asyncio.run, c) for c in coros))
    assert results == [i + 2 for i in range(4)]


def test_plain_threads():
    start = threading.Barrier(8)
    results = {}

    def work(i):
        start.wait()
        results[i] = [run_chain_in_thread(i * 100 + n) for n in range(20)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {i: [i * 100 + n + 3 for n in range(20)] for i in range(8)}
