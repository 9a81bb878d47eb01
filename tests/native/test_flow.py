"""Exception-only outcomes, background tasks, state objects, the clean-up stack, `with`,
unpacking, import tables and registered definitions, through a module written like product code."""

import asyncio
import contextlib
import gc
import inspect
import logging
import sys
import types
import weakref

import _loom_probe_flow as flow
import pytest


class Boom(Exception):
    pass


def raiser(exc):
    def fn(*_):
        raise exc

    return fn


async def later(value):
    await asyncio.sleep(0)
    return value


async def fail_later(exc):
    await asyncio.sleep(0)
    raise exc


# Exception-only outcomes.


def test_try_call_gives_the_value_or_the_very_exception():
    assert flow.attempt_call(lambda: 7) == ("ok", 7)
    error = Boom("x")
    assert flow.attempt_call(raiser(error)) == ("failed", error)


def test_try_call_translates_a_cpp_exception_first():
    kind, error = flow.attempt_cpp("bad value")
    assert kind == "failed" and type(error) is ValueError and str(error) == "bad value"


@pytest.mark.parametrize(
    "error", [asyncio.CancelledError(), KeyboardInterrupt(), GeneratorExit(), SystemExit(3)]
)
def test_try_call_lets_every_base_exception_go_on(error):
    with pytest.raises(type(error)) as caught:
        flow.attempt_call(raiser(error))
    assert caught.value is error


async def test_try_await_gives_the_value_or_the_exception():
    assert await flow.attempt_await(later(5)) == ("ok", 5)
    error = Boom("late")
    assert await flow.attempt_await(fail_later(error)) == ("failed", error)


async def test_try_await_catches_an_error_making_the_awaitable():
    error = Boom("while calling")
    assert await flow.attempt_await_call(raiser(error)) == ("failed", error)
    assert await flow.attempt_await_call(lambda: later(1)) == ("ok", 1)


async def test_try_await_lets_cancellation_through():
    started = asyncio.Event()

    async def wait_forever():
        started.set()
        await asyncio.Event().wait()

    task = asyncio.create_task(flow.attempt_await(wait_forever()))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_logged_failure_carries_its_traceback_and_context(caplog):
    error = Boom("logged")
    with caplog.at_level(logging.WARNING, logger=flow.__name__):
        with pytest.raises(RuntimeError, match="after the failure") as raised:
            flow.log_failure(raiser(error))
    [record] = caplog.records
    assert record.msg == "call failed: %s" and record.args == ("probe",)
    assert record.where == "flow"
    assert record.exc_info[1] is error
    assert raised.value.__context__ is error


def test_a_failure_dropped_on_purpose_is_logged_at_debug(caplog):
    error = Boom("dropped")
    with caplog.at_level(logging.DEBUG, logger="loom"):
        assert flow.drop_failure(raiser(error), "cleaning up") == "went on"
        assert flow.drop_failure(lambda: None, "cleaning up again") == "went on"
    [record] = caplog.records
    assert (record.name, record.levelno) == ("loom", logging.DEBUG)
    assert record.getMessage() == "cleaning up failed; going on"
    assert record.exc_info[1] is error


# Background tasks.


async def test_spawned_task_is_kept_until_it_ends():
    release = asyncio.Event()
    task = flow.spawn_it(release.wait())
    assert task in flow._background_tasks
    release.set()
    await task
    await asyncio.sleep(0)  # done callbacks run on the next turn
    assert task not in flow._background_tasks


async def test_spawned_failure_is_logged_and_cancellation_is_not(caplog):
    error = Boom("in the background")
    with caplog.at_level(logging.ERROR, logger=flow.__name__):
        failing = flow.spawn_it(fail_later(error))
        waiting = flow.spawn_it(asyncio.Event().wait())
        await asyncio.sleep(0)
        waiting.cancel()
        await asyncio.wait([failing, waiting])
        await asyncio.sleep(0)
    [record] = caplog.records
    assert record.msg == "Background task %r failed" and record.args == (failing,)
    assert record.exc_info[1] is error
    assert not flow._background_tasks


async def test_gather_all_returns_the_results_in_order():
    assert await flow.gather_all(later(1), later(2), later(3)) == [1, 2, 3]


def winding_down(ended, name, turns):
    """Waits until cancelled, then takes `turns` turns of the loop before it ends."""

    async def run():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            for _ in range(turns):
                await asyncio.sleep(0)
            ended.append(name)
            raise

    return run()


async def test_gather_all_ends_the_others_before_an_error_goes_on():
    ended, error = [], Boom("first")

    async def failing():
        await asyncio.sleep(0)
        raise error

    with pytest.raises(Boom) as raised:
        await flow.gather_all(
            winding_down(ended, "slow", 5), failing(), winding_down(ended, "quick", 1)
        )

    assert raised.value is error
    assert sorted(ended) == ["quick", "slow"]
    assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []


async def test_a_cancelled_gather_all_waits_for_its_tasks_to_wind_down():
    ended = []
    gathering = asyncio.create_task(
        flow.gather_all(winding_down(ended, "quick", 1), winding_down(ended, "slow", 5))
    )
    await asyncio.sleep(0)
    await asyncio.sleep(0)

    gathering.cancel()
    with pytest.raises(asyncio.CancelledError):
        await gathering

    assert sorted(ended) == ["quick", "slow"]
    assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []


async def test_a_closed_gather_all_cancels_its_tasks_without_waiting(caplog):
    ended = []
    gathering = flow.gather_all(winding_down(ended, "quick", 1), winding_down(ended, "slow", 5))
    gathering.send(None)  # the tasks exist, the gather waits
    tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
    await asyncio.sleep(0)  # and they run

    gathering.close()

    assert len(tasks) == 2 and all(t.cancelling() for t in tasks)
    await asyncio.wait(tasks)
    assert sorted(ended) == ["quick", "slow"]
    await asyncio.sleep(0)  # the gather's own callbacks
    gc.collect()
    assert "never retrieved" not in caplog.text


def test_spawn_without_a_loop_closes_the_coroutine_and_raises():
    coro = later(1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        flow.spawn_it(coro)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


# The clean-up stack.


class Gate:
    """Awaitable many times over: each await waits for open(); cancelling one wait leaves it."""

    def __init__(self):
        self._opened = asyncio.Event()

    def __await__(self):
        return self._opened.wait().__await__()

    def open(self):
        self._opened.set()


UNWOUND = ["stop c", "waited c", "stop b", "waited b", "stop a", "waited a"]


@pytest.mark.parametrize(
    "body, unwind_on, expected_log",
    [
        ("ok", None, []),
        ("failed", "failed", UNWOUND),
    ],
)
async def test_stack_is_kept_on_success_and_unwound_on_request(body, unwind_on, expected_log):
    log = []
    assert await flow.launch(log, ["a", "b", "c"], None, later(body), unwind_on) == body
    assert log == expected_log


async def test_an_exception_unwinds_last_acquired_first_then_goes_on():
    log = []
    error = Boom("step failed")
    with pytest.raises(Boom) as raised:
        await flow.launch(log, ["a", "b", "c"], None, fail_later(error))
    assert raised.value is error
    assert log == UNWOUND


async def test_a_failing_undo_part_is_logged_and_the_rest_still_runs(caplog):
    log = []
    with caplog.at_level(logging.WARNING, logger=flow.__name__):
        with pytest.raises(Boom):
            await flow.launch(log, ["a", "broken", "c"], None, fail_later(Boom()))
    assert log == ["stop c", "waited c", "stop a", "waited a"]
    [record] = caplog.records
    assert record.msg == "Clean-up of %r failed" and "cannot stop broken" in str(record.exc_info[1])


async def test_cancellation_undoes_at_once_and_awaits_the_rest_in_the_background():
    log = []
    gate = Gate()
    task = asyncio.create_task(flow.launch(log, ["a", "b", "c"], gate, asyncio.Event().wait()))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["stop c", "stop b", "stop a"]
    [finishing] = flow._background_tasks
    gate.open()
    await finishing
    assert log[3:] == ["waited c", "waited b", "waited a"]


async def test_an_interrupted_unwind_ends_what_it_has_not_reached_at_once():
    log = []
    gate = Gate()
    task = asyncio.create_task(flow.launch(log, ["a", "b", "c"], gate, fail_later(Boom())))
    for _ in range(3):
        await asyncio.sleep(0)
    assert log == ["stop c"]  # now awaiting c's exit
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["stop c", "stop b", "stop a"]
    [finishing] = flow._background_tasks
    gate.open()
    await finishing
    assert log[3:] == ["waited b", "waited a"]


# What the garbage collector must see: an abandoned task is collected, as in Python.


def run_abandoned(make_coro):
    """Starts a task that suspends on a future, cuts every outside reference and collects."""
    loop = asyncio.new_event_loop()
    reports = []
    loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
    try:
        holder = types.SimpleNamespace()
        fut = loop.create_future()
        holder.task = loop.create_task(make_coro(holder, fut))
        loop.run_until_complete(asyncio.sleep(0))
        refs = weakref.ref(holder.task), weakref.ref(fut)
        del holder, fut
        gc.collect()
        return [ref() for ref in refs], reports
    finally:
        loop.close()


def test_abandoned_task_suspended_inside_async_with_is_collected_and_exits():
    exits = []

    class Context:
        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc_info):
            exits.append(exc_info[0])

    def make(holder, fut):
        cm = Context()
        cm.holder = holder  # the context manager points back at the task
        return flow.inside_async_with(cm, fut)

    alive, reports = run_abandoned(make)
    assert alive == [None, None]
    assert exits == [GeneratorExit]
    assert reports == ["Task was destroyed but it is pending!"]


def test_abandoned_task_suspended_with_a_state_object_is_collected():
    alive, reports = run_abandoned(lambda holder, fut: flow.hold_in_state(holder, fut))
    assert alive == [None, None]
    assert reports == ["Task was destroyed but it is pending!"]


# Synchronous `with` and unpacking.


class Recorder:
    def __init__(self, suppress=False):
        self.suppress = suppress
        self.exited = None

    def __enter__(self):
        return "entered"

    def __exit__(self, *exc_info):
        self.exited = exc_info
        return self.suppress


def test_with_passes_the_entered_value_and_exits_clean():
    cm = Recorder()
    assert flow.sync_with(cm, lambda value: value.upper()) == "ENTERED"
    assert cm.exited == (None, None, None)


@pytest.mark.parametrize("error", [Boom("body"), KeyboardInterrupt()])
def test_with_hands_every_exception_to_exit_and_raises_it_again(error):
    cm = Recorder()
    with pytest.raises(type(error)) as raised:
        flow.sync_with(cm, raiser(error))
    assert raised.value is error
    assert cm.exited[0] is type(error) and cm.exited[1] is error


def test_with_honours_suppression_and_needs_a_context_manager():
    assert flow.sync_with(Recorder(suppress=True), raiser(Boom())) is None
    with pytest.raises(TypeError, match="does not support the context manager protocol"):
        flow.sync_with(object(), lambda value: value)


@pytest.mark.parametrize(
    "value, expected",
    [
        ((1, 2), (2, 1)),
        (iter("ab"), ("b", "a")),
        ((1,), ValueError("not enough values to unpack (expected 2, got 1)")),
        ((1, 2, 3), ValueError("too many values to unpack (expected 2)")),
        (5, TypeError("'int' object is not iterable")),
    ],
)
def test_unpacking_follows_python(value, expected):
    if isinstance(expected, Exception):
        with pytest.raises(
            type(expected), match=str(expected).replace("(", r"\(").replace(")", r"\)")
        ):
            flow.unpack_pair(value)
    else:
        assert flow.unpack_pair(value) == expected


# try / finally.


class Cleanup:
    """Records each clean-up run and the exception being handled during it."""

    def __init__(self, error=None):
        self.seen = []
        self.error = error

    def __call__(self):
        self.seen.append(sys.exception())
        if self.error is not None:
            raise self.error


@pytest.mark.parametrize("call", [flow.finally_call, flow.finally_void])
def test_finally_runs_the_clean_up_after_a_return(call):
    cleanup = Cleanup()
    result = call(lambda: 7, cleanup)
    assert result == (7 if call is flow.finally_call else None)
    assert cleanup.seen == [None]


@pytest.mark.parametrize("call", [flow.finally_call, flow.finally_void])
@pytest.mark.parametrize(
    "error",
    [Boom("body"), KeyboardInterrupt(), GeneratorExit(), asyncio.CancelledError()],
    ids=type,
)
def test_finally_runs_the_clean_up_while_the_same_exception_goes_on(call, error):
    cleanup = Cleanup()
    with pytest.raises(type(error)) as caught:
        call(raiser(error), cleanup)
    assert caught.value is error
    assert cleanup.seen == [error]
    assert caught.value.__traceback__ is not None


def test_finally_translates_a_cpp_error_before_the_clean_up():
    cleanup = Cleanup()
    with pytest.raises(ValueError, match="no body"):
        flow.finally_call(None, cleanup)
    [seen] = cleanup.seen
    assert type(seen) is ValueError


def test_finally_clean_up_error_replaces_the_exception_and_chains_it():
    first, second = Boom("body"), RuntimeError("clean-up")
    with pytest.raises(RuntimeError) as caught:
        flow.finally_call(raiser(first), Cleanup(second))
    assert caught.value is second and second.__context__ is first
    with pytest.raises(RuntimeError) as caught:
        flow.finally_call(lambda: 1, Cleanup(second := RuntimeError("alone")))
    assert caught.value is second and second.__context__ is None


# An interruption's clean-up: `except BaseException: cleanup(); raise` around an await whose
# Exception is an Outcome.


def awaits_failure(exc):
    return lambda: fail_later(exc)


@pytest.mark.parametrize("make", [awaits_failure, raiser], ids=["awaited", "making the awaitable"])
async def test_an_exception_is_an_outcome_and_skips_the_interruption_clean_up(make):
    cleanup, error = Cleanup(), Boom("failed")
    assert await flow.attempt_or_clean_up(make(error), cleanup) == ("failed", error)
    assert await flow.attempt_or_clean_up(lambda: later(3), cleanup) == ("ok", 3)
    assert cleanup.seen == []


@pytest.mark.parametrize("make", [awaits_failure, raiser], ids=["awaited", "making the awaitable"])
@pytest.mark.parametrize("error", [asyncio.CancelledError(), KeyboardInterrupt()], ids=type)
async def test_an_interruption_runs_the_clean_up_then_goes_on(make, error):
    cleanup = Cleanup()
    with pytest.raises(type(error)) as caught:
        await flow.attempt_or_clean_up(make(error), cleanup)
    assert caught.value is error and cleanup.seen == [error]


async def test_a_cancelled_task_runs_the_interruption_clean_up_at_once():
    started, cleanup = asyncio.Event(), Cleanup()

    async def wait_forever():
        started.set()
        await asyncio.Event().wait()

    task = asyncio.create_task(flow.attempt_or_clean_up(wait_forever, cleanup))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    [seen] = cleanup.seen
    assert type(seen) is asyncio.CancelledError


async def test_an_interruption_clean_up_error_replaces_the_interruption_and_chains_it():
    interruption, second = KeyboardInterrupt(), RuntimeError("clean-up")
    with pytest.raises(RuntimeError) as caught:
        await flow.attempt_or_clean_up(lambda: fail_later(interruption), Cleanup(second))
    assert caught.value is second and second.__context__ is interruption


# `except BaseException: undo(); raise` for a synchronous step.


@pytest.mark.parametrize("error", [Boom("step"), KeyboardInterrupt()], ids=type)
def test_undo_on_failure_runs_only_when_the_step_fails_and_the_error_goes_on(error):
    undo = Cleanup()
    assert flow.undo_on_failure(lambda: 7, undo) == 7
    assert undo.seen == []
    with pytest.raises(type(error)) as caught:
        flow.undo_on_failure(raiser(error), undo)
    assert caught.value is error and undo.seen == [error]
    second = RuntimeError("undo")
    with pytest.raises(RuntimeError) as caught:
        flow.undo_on_failure(raiser(error), Cleanup(second))
    assert caught.value is second and second.__context__ is error


# `try: yield finally: cleanup()` in a generator, as contextlib.contextmanager drives it.


def test_yield_finally_cleans_up_once_after_the_body():
    cleanup = Cleanup()
    with contextlib.contextmanager(flow.finally_yield)("value", cleanup) as value:
        assert value == "value" and cleanup.seen == []
    assert cleanup.seen == [None]


@pytest.mark.parametrize("error", [Boom("body"), KeyboardInterrupt()], ids=type)
def test_yield_finally_cleans_up_while_the_same_exception_goes_on(error):
    cleanup = Cleanup()
    with pytest.raises(type(error)) as caught:
        with contextlib.contextmanager(flow.finally_yield)(None, cleanup):
            raise error
    assert caught.value is error and cleanup.seen == [error]


def test_yield_finally_cleans_up_on_close_and_a_clean_up_error_chains():
    cleanup = Cleanup()
    generator = flow.finally_yield(None, cleanup)
    next(generator)
    generator.close()
    [seen] = cleanup.seen
    assert type(seen) is GeneratorExit
    first, second = Boom("body"), RuntimeError("clean-up")
    generator = flow.finally_yield(None, Cleanup(second))
    next(generator)
    with pytest.raises(RuntimeError) as caught:
        generator.throw(first)
    assert caught.value is second and second.__context__ is first


# Import tables and registered definitions.


def test_import_table_binds_modules_names_and_aliases():
    import collections
    import json
    import os

    assert flow.asyncio is asyncio and flow.os is os and flow._json is json
    assert flow.OrderedDict is collections.OrderedDict and flow.Deque is collections.deque
    assert flow.logger is logging.getLogger(flow.__name__)
    assert flow._background_tasks == set()


def test_registered_definitions_are_placed_in_body_order():
    names = [name for name, value in vars(flow).items() if callable(value) and name[0] != "_"]
    placed = names[names.index("attempt_call") :]
    assert placed == [
        "attempt_call", "attempt_cpp", "attempt_await", "attempt_await_call", "log_failure",
        "drop_failure", "spawn_it", "gather_all", "launch", "hold_in_state", "inside_async_with",
        "sync_with", "unpack_pair", "marker", "finally_call", "finally_void",
        "attempt_or_clean_up", "undo_on_failure", "finally_yield", "Counter",
    ]  # fmt: skip
    assert inspect.iscoroutinefunction(flow.launch)
    assert str(inspect.signature(flow.launch)) == "(log, names, gate, body, unwind_on=None)"


def test_registered_defaults_read_module_names_when_placed():
    assert flow.marker.__kwdefaults__ == {"value": flow._UNSET}
    assert flow.marker() == "unset" and flow.marker(value=3) == 3


def test_registered_methods_make_a_class():
    counter = flow.Counter(4)
    assert counter.bump() == 5
    assert flow.Counter.bump.__qualname__ == "Counter.bump"
    assert flow.Counter.kind() == "counter"
    assert isinstance(inspect.getattr_static(flow.Counter, "kind"), staticmethod)
    assert str(inspect.signature(flow.Counter)) == "(start: 'int' = 0) -> 'None'"
