"""Toolkit coroutines, generators and functions side by side with the interpreter's own: each
case runs on an equivalent `async def` / generator / `def` and must behave the same."""

import asyncio
import inspect
import io
import itertools
import linecache
import operator
import re
import sys
import traceback
import types

import _loom_coro_cases as cases
import _loom_probe as probe
import pytest
from support.abandon import EnteredBack, Snag, abandon
from support.coroutine_chains import py_chain


async def py_await_value(awaitable):
    return await awaitable


def py_count_up(n):
    yield from range(n)


def py_annotated(x, y=1):
    pass


# (make a coroutine that awaits its argument, its qualname)
COROUTINES = [
    pytest.param(py_await_value, "py_await_value", id="python"),
    pytest.param(cases.await_value, "await_value", id="toolkit"),
]
GENERATORS = [
    pytest.param(py_count_up, id="python"),
    pytest.param(probe.count_up, id="toolkit"),
]


@pytest.mark.parametrize("make, _", COROUTINES)
def test_never_awaited_warns_with_its_qualname(make, _):
    inner = asyncio.sleep(0)
    coro = make(inner)
    name = coro.__qualname__
    inner.close()
    with pytest.warns(RuntimeWarning, match=f"coroutine '{name}' was never awaited"):
        del coro


@pytest.mark.parametrize("make, _", COROUTINES)
def test_origin_is_tracked_when_asked(make, _):
    inner = asyncio.sleep(0)
    sys.set_coroutine_origin_tracking_depth(2)
    try:
        coro = make(inner)
    finally:
        sys.set_coroutine_origin_tracking_depth(0)
    other = asyncio.sleep(0)
    untracked = make(other)
    try:
        filename, _line, function = coro.cr_origin[0]
        assert (filename, function) == (__file__, "test_origin_is_tracked_when_asked")
        assert len(coro.cr_origin) == 2 and untracked.cr_origin is None
    finally:
        for made in (coro, untracked, inner, other):
            made.close()


@pytest.mark.parametrize("make, _", COROUTINES)
async def test_a_second_awaiter_is_refused_at_once(make, _):
    fut = asyncio.get_running_loop().create_future()
    coro = make(fut)
    first = asyncio.create_task(py_await_value(coro))
    await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        await coro
    fut.set_result(3)
    assert await first == 3


@pytest.mark.parametrize("make, _", COROUTINES)
def test_coroutine_state_and_iteration(make, _):
    gate = types.SimpleNamespace(done=False)

    @types.coroutine
    def pause():
        while not gate.done:
            yield

    coro = make(pause())
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    with pytest.raises(TypeError):
        next(coro)
    with pytest.raises(TypeError, match="'coroutine' object is not iterable"):
        iter(coro)
    coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    assert coro.cr_await is not None and coro.cr_code is not None or make is cases.await_value
    gate.done = True
    with pytest.raises(StopIteration):
        coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


@pytest.mark.parametrize("make, _", COROUTINES)
def test_yield_from_inside_a_types_coroutine_generator(make, _):
    @types.coroutine
    def delegate(coro):
        return (yield from coro)

    async def main():
        return await delegate(make(asyncio.sleep(0, "done")))

    assert asyncio.run(main()) == "done"


@pytest.mark.parametrize("make", GENERATORS)
def test_generator_state(make):
    gen = make(2)
    assert inspect.getgeneratorstate(gen) == inspect.GEN_CREATED
    assert next(gen) == 0
    assert inspect.getgeneratorstate(gen) == inspect.GEN_SUSPENDED
    assert gen.gi_code.co_name == "count_up" or make is py_count_up
    assert list(gen) == [1]
    assert inspect.getgeneratorstate(gen) == inspect.GEN_CLOSED


class ThrowLookupFails:
    """An awaitable whose iterator cannot even say what its throw() is."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return None

    def send(self, value):
        return None

    @property
    def throw(self):
        raise LookupError("no throw here")


@pytest.mark.parametrize("make, _", COROUTINES)
def test_failing_throw_lookup_is_raised_without_resuming(make, _):
    coro = make(ThrowLookupFails())
    coro.send(None)
    with pytest.raises(LookupError, match="no throw here"):
        coro.throw(ValueError("never seen"))
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    coro.close()


@pytest.mark.parametrize("fn", [py_annotated, probe.annotated], ids=["python", "toolkit"])
def test_new_defaults_show_in_the_signature(fn):
    saved = fn.__defaults__
    try:
        fn.__defaults__ = (5,)
        assert inspect.signature(fn).parameters["y"].default == 5
    finally:
        fn.__defaults__ = saved
    assert inspect.signature(fn).parameters["y"].default == 1


def test_each_closure_owns_its_annotations():
    first, second = probe.make_adder(1), probe.make_adder(2)
    first.__annotations__["x"] = "str"
    assert second.__annotations__["x"] == "int"


CHAINS = [pytest.param(py_chain, id="python"), pytest.param(cases.chain, id="toolkit")]


@pytest.mark.parametrize("chain", CHAINS)
async def test_a_chain_as_deep_as_the_recursion_limit_allows_finishes(chain, deep_recursion):
    ready = asyncio.get_running_loop().create_future()
    ready.set_result(0)
    assert await chain(ready, 50_000) == 50_000


@pytest.mark.parametrize("chain", CHAINS)
async def test_a_value_of_the_wrong_type_raises_type_error(chain):
    ready = asyncio.get_running_loop().create_future()
    ready.set_result("not a number")
    with pytest.raises(TypeError):
        await chain(ready, 1)


def awaited_levels(coro):
    """How many coroutine levels walking cr_await finds below `coro`, as task dumps walk it."""
    levels, awaited = 0, coro.cr_await
    while awaited is not None and hasattr(awaited, "cr_await"):
        levels, awaited = levels + 1, awaited.cr_await
    return levels


@pytest.mark.parametrize("chain", CHAINS)
def test_cr_await_walks_every_level_of_a_suspended_chain(chain):
    gate = asyncio.Future(loop=asyncio.new_event_loop())
    coro = chain(gate, 3)
    try:
        coro.send(None)
        assert awaited_levels(coro) == 3
        innermost = coro
        while hasattr(innermost.cr_await, "cr_await"):
            innermost = innermost.cr_await
        assert innermost.cr_await is not None  # the future's own iterator
        assert innermost.cr_frame.f_lineno > 0
    finally:
        coro.close()
        gate.get_loop().close()


def source_line(frame):
    return linecache.getline(frame.f_code.co_filename, frame.f_lineno).strip()


@pytest.mark.parametrize("make, _", COROUTINES)
def test_cr_frame_is_one_object_showing_the_line_of_the_await(make, _):
    gate = asyncio.Future(loop=asyncio.new_event_loop())
    coro = make(gate)
    try:
        frame = coro.cr_frame
        assert frame is coro.cr_frame and frame.f_lineno > 0
        coro.send(None)
        assert coro.cr_frame is frame
        assert "await awaitable" in source_line(frame)
    finally:
        coro.close()
        gate.get_loop().close()
    assert coro.cr_frame is None


def test_the_source_of_a_toolkit_frame_is_not_available_as_for_a_frame_without_one():
    """inspect finds no Python source for a C++ frame (OSError, as for any frame without one)
    rather than failing to tokenize the C++ file; what reads that file by line still does."""
    gate = asyncio.Future(loop=asyncio.new_event_loop())
    coro = cases.await_value(gate)
    try:
        for started in (False, True):
            if started:
                coro.send(None)
            frame = coro.cr_frame
            for read in (inspect.getsource, inspect.getsourcelines):
                with pytest.raises(OSError, match="source code not available"):
                    read(frame)
            assert inspect.getframeinfo(frame).filename == frame.f_code.co_filename
        assert "await awaitable" in source_line(frame)
    finally:
        coro.close()
        gate.get_loop().close()


@pytest.mark.parametrize("make, _", COROUTINES)
def test_a_frame_kept_after_its_coroutine_ended_keeps_its_code_and_last_line(make, _):
    loop = asyncio.new_event_loop()
    gate = loop.create_future()
    coro = make(gate)
    frame = coro.cr_frame
    code = frame.f_code
    coro.send(None)
    gate.set_result(1)
    with pytest.raises(StopIteration):
        coro.send(None)
    loop.close()
    assert coro.cr_frame is None
    assert frame.f_code is code and "await awaitable" in source_line(frame)
    printed = io.StringIO()
    traceback.print_stack(frame, file=printed)
    assert f"in {code.co_name}\n" in printed.getvalue(), printed.getvalue()
    assert frame.clear() is None
    assert frame.f_code is code and "await awaitable" in source_line(frame)


@pytest.mark.parametrize("make, _", COROUTINES)
def test_inspect_reads_a_kept_frame_before_during_and_after_its_coroutine(make, _):
    loop = asyncio.new_event_loop()
    gate = loop.create_future()
    coro = make(gate)
    frame = coro.cr_frame
    name = frame.f_code.co_name
    seen = [inspect.getframeinfo(frame)]
    coro.send(None)
    seen.append(inspect.getframeinfo(frame))
    [outer] = inspect.getouterframes(frame)
    gate.set_result(1)
    with pytest.raises(StopIteration):
        coro.send(None)
    loop.close()
    seen.append(inspect.getframeinfo(frame))

    assert inspect.isframe(frame) and isinstance(frame.f_lasti, int)
    assert [(info.function, info.lineno) for info in seen] == [
        (name, frame.f_code.co_firstlineno)
    ] + [(name, frame.f_lineno)] * 2
    # A C++ frame has no Python source to show (as an extension's code): its line is read by
    # its file's name.
    context = seen[1].code_context
    assert (context is None) == (make is cases.await_value)
    assert "await awaitable" in (context[0] if context else source_line(frame))
    assert (outer.frame, outer.function, outer.lineno) == (frame, name, seen[1].lineno)


class ClearsItsAwaiter:
    """Awaited, clears the awaiting coroutine's frame while it runs, and keeps what that
    raised."""

    frame = raised = None

    def __await__(self):
        try:
            self.frame.clear()
        except RuntimeError as error:
            self.raised = str(error)
        return (yield)


@pytest.mark.parametrize("make, _", COROUTINES)
def test_clearing_a_frame_does_what_the_interpreter_does_in_each_state(make, _):
    loop = asyncio.new_event_loop()
    # Suspended: the coroutine is closed.
    suspended = make(loop.create_future())
    suspended.send(None)
    assert suspended.cr_frame.clear() is None
    assert inspect.getcoroutinestate(suspended) == inspect.CORO_CLOSED
    # Not started: it warns that it was never awaited, and is left as it was.
    unstarted = make(loop.create_future())
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        assert unstarted.cr_frame.clear() is None
    assert inspect.getcoroutinestate(unstarted) == inspect.CORO_CREATED
    unstarted.close()
    # Running: refused.
    clears = ClearsItsAwaiter()
    running = make(clears)
    clears.frame = running.cr_frame
    running.send(None)
    running.close()
    assert clears.raised == "cannot clear an executing frame"
    loop.close()


@pytest.mark.parametrize("make", GENERATORS)
def test_clearing_the_frame_of_a_generator_closes_it_started_or_not(make):
    unstarted, started = make(3), make(3)
    next(started)
    for gen in (unstarted, started):
        assert gen.gi_frame.clear() is None
        assert (inspect.getgeneratorstate(gen), list(gen)) == (inspect.GEN_CLOSED, [])


async def py_raise_at_once(error):
    if error is not None:
        raise error


async def py_await_raiser(error):
    result = await py_raise_at_once(error)
    return result


async def py_await_then_raise(awaitable, error):
    value = await awaitable
    if error is not None:
        raise error
    return value


async def failing(error):
    raise error


AWAIT = re.compile(r"\b(co_)?await\b")
RAISE = re.compile(r"\braise\b")


def last_entries(error, count):
    """The last `count` traceback entries: the function and what its line does there."""
    shown = []
    for entry in traceback.extract_tb(error.__traceback__)[-count:]:
        line = entry.line or ""
        doing = "await" if AWAIT.search(line) else "raise" if RAISE.search(line) else line
        shown.append((entry.name.removeprefix("py_"), doing))
    return shown


@pytest.mark.parametrize("make", [py_await_raiser, cases.await_raiser], ids=["python", "toolkit"])
async def test_an_error_raised_in_a_body_adds_the_entry_of_its_function(make):
    with pytest.raises(KeyError) as raised:
        await make(KeyError("k"))
    assert last_entries(raised.value, 2) == [("await_raiser", "await"), ("raise_at_once", "raise")]


@pytest.mark.parametrize(
    "make", [py_await_then_raise, probe.await_then_raise], ids=["python", "toolkit"]
)
@pytest.mark.parametrize(
    "where, count, expected",
    [
        ("at the await", 2, [("await_then_raise", "await"), ("failing", "raise")]),
        ("in the body", 1, [("await_then_raise", "raise")]),
    ],
)
async def test_a_functions_entry_shows_the_raising_or_awaiting_line(make, where, count, expected):
    if where == "at the await":
        awaitable, error = failing(KeyError("k")), None
    else:
        awaitable, error = asyncio.sleep(0), KeyError("k")
    with pytest.raises(KeyError) as raised:
        await make(awaitable, error)
    assert last_entries(raised.value, count) == expected


@pytest.mark.parametrize("make, _", COROUTINES)
def test_an_error_thrown_in_before_the_first_step_passes_through_the_function(make, _):
    inner = asyncio.sleep(0)
    coro = make(inner)
    inner.close()
    with pytest.raises(KeyError) as raised:
        coro.throw(KeyError("k"))
    assert traceback.extract_tb(raised.value.__traceback__)[-1].name.removeprefix("py_") == (
        "await_value"
    )


async def py_keep_across(make_cm, make_value, awaitable):
    made = make_cm()
    kept = make_value()
    async with made:
        result = await awaitable
    kept = None  # noqa: F841
    return result


def back_at_the_task():
    return types.SimpleNamespace(task=asyncio.current_task())


@pytest.mark.parametrize("make", [py_keep_across, cases.keep_across], ids=["python", "toolkit"])
async def test_an_abandoned_coroutine_is_collected_with_its_context_manager_exited(make):
    snag, exits = Snag(), []
    # Handed straight on: a reference kept here would keep the task alive.
    assert await abandon(make(lambda: EnteredBack(exits), back_at_the_task, snag), snag)
    assert exits == ["GeneratorExit"]


def py_blocking_sum(a, b):
    # Both read as C integers first, as the toolkit function reads them.
    itertools.repeat(None, a), itertools.repeat(None, b)
    return operator.index(a) + operator.index(b)


def conversion_error(add, value):
    try:
        add(value, 1)
    except (TypeError, OverflowError) as error:
        return type(error), re.sub(r"to C [\w ]+$", "to C <type>", str(error))
    raise AssertionError("no error")


@pytest.mark.parametrize("value", ["not a number", 1.5, None, 2**70, -(2**70)])
def test_a_value_a_cpp_integer_cannot_hold_raises_what_python_raises(value):
    assert conversion_error(probe.blocking_sum, value) == conversion_error(py_blocking_sum, value)


class WaitsBackAtTheTask:
    """Its `wait` keeps the task it runs in and waits at the snag."""

    async def wait(self, snag, twice=False):
        self.task = asyncio.current_task()
        await snag


async def py_await_method(owner, name, arg):
    return await getattr(owner, name)(arg)


async def py_await_call(fn, arg):
    return await fn(arg, twice=False)


def awaiting_a_call(kind, snag):
    """An await of a method (or a bound method) of an object that nothing else refers to."""
    owner = WaitsBackAtTheTask()
    make = {
        "python method": lambda: py_await_method(owner, "wait", snag),
        "toolkit method": lambda: cases.await_method(owner, "wait", snag),
        "python call": lambda: py_await_call(owner.wait, snag),
        "toolkit call": lambda: cases.await_call(owner.wait, snag),
    }[kind]
    return make()


class TwoMethods:
    async def first(self, x):
        return ("first", x)

    async def second(self, x):
        return ("second", x)


async def test_a_method_named_by_text_that_changes_is_looked_up_by_that_text():
    # The name's text lives in the coroutine's frame, whose memory the next coroutine reuses: a
    # name kept by the text's address would call the method named before.
    owner = TwoMethods()
    for name in ["first", "second", "first", "second"]:
        assert await cases.await_method(owner, name, 1) == (name, 1)


@pytest.mark.parametrize(
    "error_set, text",
    [
        (True, "returned a result with an exception set"),
        (False, "returned NULL without setting an exception"),
    ],
)
def test_a_callee_breaking_the_call_convention_gets_what_a_checked_call_raises(error_set, text):
    with pytest.raises(SystemError) as raised:
        drive(cases.await_method(cases, "misbehave", error_set))
    assert str(raised.value) == f"{cases.misbehave!r} {text}"
    if error_set:
        assert isinstance(raised.value.__cause__, ValueError)
        assert raised.value.__context__ is raised.value.__cause__
    else:
        assert raised.value.__cause__ is None


def drive(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def test_a_module_function_awaited_by_name_is_read_again_once_the_module_changes(monkeypatch):
    assert drive(probe.add_later(1, 2)) == 3  # asyncio.sleep, read and kept
    delays = []

    async def sleep(delay):
        delays.append(delay)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    assert drive(probe.add_later(1, 2)) == 3
    monkeypatch.undo()
    assert drive(probe.add_later(1, 2)) == 3
    assert delays == [0]


class PropertyModule(types.ModuleType):
    @property
    def sleep(self):
        return self.recorded


def module_shaped(shape, sleep):
    """A module whose `sleep` getattr finds in its dict, through its __getattr__, or through a
    property of its class while its dict holds another."""
    module = types.ModuleType("shaped") if shape != "property" else PropertyModule("shaped")
    if shape == "dict":
        module.sleep = sleep
    elif shape == "__getattr__":
        module.__getattr__ = lambda name: sleep if name == "sleep" else None
    else:
        module.recorded = sleep
        module.__dict__["sleep"] = None
    return module


@pytest.mark.parametrize("shape", ["dict", "__getattr__", "property"])
def test_a_module_function_awaited_by_name_is_the_one_getattr_finds(shape):
    delays = []

    async def sleep(delay):
        delays.append(delay)

    for _ in range(2):
        drive(cases.sleep_loop(module_shaped(shape, sleep), 1))
    assert delays == [0, 0]


@pytest.mark.parametrize("kind", ["python method", "toolkit method", "python call", "toolkit call"])
async def test_an_abandoned_await_of_a_call_is_collected(kind):
    snag = Snag()
    assert await abandon(awaiting_a_call(kind, snag), snag)


async def py_unpack_across(make_pair, awaitable):
    a, b = make_pair()
    result = await awaitable
    return a, b, result


def pair_back_at_the_task():
    return back_at_the_task(), 1


@pytest.mark.parametrize("make", [py_unpack_across, cases.unpack_across], ids=["python", "toolkit"])
async def test_an_abandoned_coroutine_holding_unpacked_values_is_collected(make):
    snag = Snag()
    assert await abandon(make(pair_back_at_the_task, snag), snag)


async def py_ready(value):
    return value


def stop_of_finish(make, value):
    coro = make(py_ready(value))
    try:
        raise KeyError("handled")
    except KeyError:
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop
    raise AssertionError("the coroutine did not finish")


@pytest.mark.parametrize(
    "value",
    [None, 5, (1, 2), (), ValueError("x"), StopIteration(3), StopIteration],
    ids=repr,
)
def test_a_finished_coroutines_stop_iteration_matches_the_interpreters(value):
    python = stop_of_finish(py_await_value, value)
    toolkit = stop_of_finish(cases.await_value, value)
    assert toolkit.value is python.value is value
    assert toolkit.args == python.args
    assert type(toolkit.__context__) is type(python.__context__) is KeyError


class Pause:
    def __await__(self):
        return (yield "paused")


async def py_paused(value):
    await Pause()
    return value


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(py_await_value, id="python"),
        pytest.param(cases.await_value, id="toolkit"),
        pytest.param(lambda c: cases.await_call(lambda _, twice: c, None), id="toolkit call"),
    ],
)
def test_awaiting_a_coroutine_inside_an_await_of_its_own_is_refused(make):
    inner = py_paused(1)
    assert inner.send(None) == "paused"
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        make(inner).send(None)
    with pytest.raises(StopIteration):
        inner.send(None)  # still its own
