"""C++ generators driven by iteration and by contextlib.contextmanager."""

import asyncio
import collections.abc
import contextlib

import _loom_coro_cases as cases
import pytest

managed = contextlib.contextmanager(cases.managed)


def test_looks_like_a_generator():
    gen = cases.count_up(2, [])
    assert isinstance(gen, collections.abc.Generator)
    assert iter(gen) is gen
    assert repr(gen).startswith("<generator object count_up at 0x")
    assert (gen.gi_running, gen.gi_suspended, gen.gi_yieldfrom) == (False, False, None)
    next(gen)
    assert gen.gi_suspended
    assert not asyncio.iscoroutine(gen)
    assert not hasattr(gen, "__await__")


def test_iteration_and_send():
    received = []
    assert list(cases.count_up(3, received)) == [0, 1, 2]
    assert received == [None, None, None]

    gen = cases.count_up(3, received := [])
    assert next(gen) == 0
    assert gen.send("a") == 1
    assert gen.send(("b", "c")) == 2
    with pytest.raises(StopIteration):
        gen.send("d")
    assert received == ["a", ("b", "c"), "d"]
    with pytest.raises(StopIteration):
        next(gen)


def test_context_manager_normal_exit():
    log = []
    with managed(log, "value", False) as value:
        assert value == "value"
        assert log == ["enter"]
    assert log == ["enter", "exit"]


@pytest.mark.parametrize(
    "exc",
    [KeyError("k"), asyncio.CancelledError(), KeyboardInterrupt(), StopIteration("s")],
    ids=type,
)
@pytest.mark.parametrize("suppress", [False, True])
def test_context_manager_body_error_continues_as_the_same_object(exc, suppress):
    log = []
    suppressed = suppress and isinstance(exc, Exception)
    with contextlib.ExitStack() as outer:
        if not suppressed:
            raised = outer.enter_context(pytest.raises(type(exc)))
        with managed(log, None, suppress):
            raise exc
    if not suppressed:
        assert raised.value is exc
    assert log == ["enter", f"exit {type(exc).__name__}"]


def test_throw_before_start_runs_nothing():
    log = []
    gen = cases.managed(log, None, True)
    exc = KeyError("early")
    with pytest.raises(KeyError) as raised:
        gen.throw(exc)
    assert raised.value is exc
    assert log == []
    with pytest.raises(StopIteration):
        next(gen)


def test_close_runs_clean_up():
    log = []
    gen = cases.managed(log, None, True)
    next(gen)
    assert gen.close() is None
    assert log == ["enter", "exit GeneratorExit"]
    assert gen.close() is None


def reenter():
    gen = cases.repeat_call(lambda: next(gen))
    next(gen)


def send_value_first():
    cases.count_up(1, []).send("value")


def ignore_close():
    gen = cases.stubborn_gen()
    next(gen)
    try:
        gen.close()
    finally:
        gen.close()


def leak_stop():
    gen = cases.leak_stop()
    next(gen)
    next(gen)


@pytest.mark.parametrize(
    ("misuse", "error", "message"),
    [
        (reenter, ValueError, "generator already executing"),
        (send_value_first, TypeError, "can't send non-None value to a just-started generator"),
        (ignore_close, RuntimeError, "generator ignored GeneratorExit"),
        (leak_stop, RuntimeError, "generator raised StopIteration"),
    ],
)
def test_misuse(misuse, error, message):
    with pytest.raises(error, match=message) as raised:
        misuse()
    if misuse is leak_stop:
        assert isinstance(raised.value.__cause__, StopIteration)
