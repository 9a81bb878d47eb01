"""Exceptions raised, chained, handled and logged from C++ as Python code would."""

import asyncio
import logging
import sys
import traceback

import _loom_probe as probe
import pytest

SOURCE = "tests/native/ext/_loom_probe/probe.cpp"


def failing(error):
    def fail():
        raise error

    return fail


def python_reraise_from(fn):
    try:
        return fn()
    except Exception as err:
        raise RuntimeError("wrapped") from err


def python_reraise_from_none(fn):
    try:
        return fn()
    except Exception:
        raise RuntimeError("replaced") from None


def chaining(error):
    return (
        type(error),
        str(error),
        type(error.__cause__),
        error.__suppress_context__,
        type(error.__context__),
    )


@pytest.mark.parametrize(
    ("ours", "theirs"),
    [
        (probe.reraise_from, python_reraise_from),
        (probe.reraise_from_none, python_reraise_from_none),
    ],
)
def test_raise_from_chains_like_python(ours, theirs):
    inner = ValueError("inner")
    with pytest.raises(RuntimeError) as raised:
        ours(failing(inner))
    with pytest.raises(RuntimeError) as expected:
        theirs(failing(ValueError("inner")))
    assert chaining(raised.value) == chaining(expected.value)
    assert raised.value.__context__ is inner


def test_raise_from_keeps_the_cause_object():
    inner = KeyError("k")
    with pytest.raises(RuntimeError) as raised:
        probe.reraise_from(failing(inner))
    assert raised.value.__cause__ is inner


def test_exception_raised_while_handling_gets_implicit_context():
    first, second = KeyError("first"), ValueError("second")
    with pytest.raises(ValueError) as raised:
        probe.call_in_handler(failing(first), failing(second))
    assert raised.value is second
    assert second.__context__ is first
    assert second.__suppress_context__ is False


def test_handled_exception_is_visible_and_restored():
    first = KeyError("first")
    assert probe.call_in_handler(failing(first), sys.exception) is first
    assert sys.exception() is None
    outer = OSError("outer")
    try:
        raise outer
    except OSError:
        assert probe.call_in_handler(failing(first), sys.exception) is first
        assert sys.exception() is outer


@pytest.mark.parametrize(
    "error", [asyncio.CancelledError(), KeyboardInterrupt(), SystemExit(3), GeneratorExit()]
)
def test_base_exceptions_pass_through_handlers(error):
    handled = []
    with pytest.raises(BaseException) as raised:
        probe.call_in_handler(failing(error), lambda: handled.append(True))
    assert raised.value is error
    assert handled == []


def test_exc_info_logs_the_handled_exception(caplog):
    error = ValueError("bad payload")
    logger = logging.getLogger("loom.probe")
    with caplog.at_level(logging.ERROR, logger="loom.probe"):
        assert probe.log_failure(logger, "connect", failing(error)) is False
    [record] = caplog.records
    assert record.msg == "step %s failed"
    assert record.args == ("connect",)
    assert record.exc_info[1] is error
    assert "ValueError: bad payload" in caplog.text
    assert "in fail\n" in caplog.text  # the handled exception's own traceback


def entries(error):
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(error.__traceback__)]


def test_traceback_entry_names_the_source_file():
    with pytest.raises(ValueError) as raised:
        probe.fail_with(ValueError("x"))
    [*_, (filename, name)] = entries(raised.value)
    assert (filename, name) == (SOURCE, "fail_with")
    assert traceback.extract_tb(raised.value.__traceback__)[-1].lineno > 0


def test_a_coroutine_function_returning_a_frame_handed_over_fails_with_its_entry():
    with pytest.raises(RuntimeError, match="already handed over") as raised:
        probe.handed_over(object())
    assert entries(raised.value)[-1] == (SOURCE, "handed_over")


def test_traceback_runs_through_nested_calls_and_cpp_exceptions():
    with pytest.raises(RuntimeError, match="^boom$") as raised:
        probe.call_through(probe.fail_cpp, "boom")
    assert entries(raised.value)[-2:] == [(SOURCE, "call_through"), (SOURCE, "fail_cpp")]

    def python_step(value):
        return probe.fail_with(LookupError(value))

    with pytest.raises(LookupError) as raised:
        probe.call_through(python_step, "x")
    assert [name for _, name in entries(raised.value)][-3:] == [
        "call_through",
        "python_step",
        "fail_with",
    ]


def test_binding_errors_add_no_entry():
    with pytest.raises(TypeError) as raised:
        probe.two(1)
    assert SOURCE not in [filename for filename, _ in entries(raised.value)]


def test_traceback_names_the_source_of_a_coroutine_that_raised():
    async def main():
        return await probe.add_later(1, None)

    with pytest.raises(TypeError) as raised:
        asyncio.run(main())
    assert entries(raised.value)[-1] == (SOURCE, "add_later")


def test_an_error_thrown_into_an_unstarted_coroutine_passes_through_it():
    coro = probe.add_later(1, 2)
    with pytest.raises(KeyError) as raised:
        coro.throw(KeyError("k"))
    assert entries(raised.value)[-1] == (SOURCE, "add_later")
