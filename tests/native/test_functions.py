"""Toolkit functions behave like Python functions: binding, attributes, closures, methods."""

import asyncio
import copy
import gc
import inspect
import pickle
import sys
import types
import typing
import weakref

import _loom_probe as probe
import pytest

# Python twins of the probe's functions: same names, parameters and return shapes.


def one(a):
    return (a,)


def two(a, b):
    return (a, b)


def three(a, b, c):
    return (a, b, c)


def opt(a, b=1):
    return (a, b)


def kwo(a, *, k):
    return (a, k)


def kwo_pair(*, k, j):
    return (k, j)


def kwonly(a, b=2, *, k, flag=probe._UNSET):
    return (a, b, k, flag)


def gather(first, *rest, **options):
    return (first, rest, options)


def mixed(a, *rest, k=None, **options):
    return (a, rest, k, options)


def annotated(x: "OperationResult[IgniteData]", y: "int" = 1) -> "OperationResult":  # noqa: F821
    pass


def outcome(fn, args, kwargs):
    try:
        return ("returned", fn(*args, **kwargs))
    except TypeError as error:
        return ("TypeError", str(error))


CALLS = [
    ("one", (1,), {}),
    ("one", (), {}),
    ("one", (1, 2), {}),
    ("two", (), {}),
    ("two", (1,), {}),
    ("two", (), {"b": 2, "a": 1}),
    ("two", (), {"".join(["a"]): 1, "b": 2}),  # a key that is not interned
    ("two", (1, 2, 3), {}),
    ("two", (1,), {"z": 2}),
    ("two", (1,), {"a": 2}),
    ("two", (1, 2, 3), {"a": 1}),
    ("three", (), {}),
    ("three", (1,), {}),
    ("opt", (1,), {}),
    ("opt", (1, 2, 3), {}),
    ("opt", (), {"b": 1}),
    ("kwo", (1,), {}),
    ("kwo", (), {}),
    ("kwo", (1, 2), {}),
    ("kwo", (1, 2), {"k": 3}),
    ("kwo_pair", (), {}),
    ("kwo_pair", (1,), {"k": 1, "j": 2}),
    ("kwo_pair", (1, 2), {"k": 1}),
    ("kwonly", (1,), {"k": 3}),
    ("kwonly", (1, 2, 3), {}),
    ("kwonly", (1, 5), {"k": 3, "flag": None}),
    ("gather", (), {}),
    ("gather", (1, 2, 3), {"x": 4}),
    ("gather", (1,), {"first": 2}),
    ("gather", (), {"rest": 1, "options": 2, "first": 0}),
    ("mixed", (), {"k": 1}),
    ("mixed", (1, 2, 3), {"k": 4, "z": 5}),
    ("mixed", (1,), {"a": 2}),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), CALLS)
def test_binds_arguments_like_python(name, args, kwargs):
    assert outcome(getattr(probe, name), args, kwargs) == outcome(globals()[name], args, kwargs)


@pytest.mark.parametrize(
    ("name", "attr", "value", "args", "kwargs"),
    [
        ("opt", "__defaults__", (5,), (1,), {}),
        ("opt", "__defaults__", None, (1,), {}),
        ("opt", "__defaults__", (7, 8), (), {}),
        ("kwonly", "__kwdefaults__", {"k": 7}, (1,), {}),
        ("kwonly", "__kwdefaults__", None, (1,), {"k": 3}),
    ],
)
def test_binder_reads_replaced_defaults(monkeypatch, name, attr, value, args, kwargs):
    ours, theirs = getattr(probe, name), globals()[name]
    monkeypatch.setattr(ours, attr, value)
    monkeypatch.setattr(theirs, attr, value)
    assert outcome(ours, args, kwargs) == outcome(theirs, args, kwargs)


def test_defaults_keep_their_identity():
    unset = probe._UNSET
    assert probe.kwonly(1, k=2)[3] is unset
    assert probe.kwonly.__kwdefaults__ == {"flag": unset}
    assert probe.kwonly.__defaults__ == (2,)
    assert inspect.signature(probe.kwonly).parameters["flag"].default is unset


def test_signature_annotations_and_attributes():
    fn = probe.annotated
    assert str(inspect.signature(fn)) == str(inspect.signature(annotated))
    assert fn.__annotations__ == annotated.__annotations__
    assert fn.__doc__ == "Annotated as text."
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (
        "annotated",
        "annotated",
        "_loom_probe",
    )
    assert fn.__globals__ is vars(probe)
    assert not hasattr(fn, "__wrapped__")
    assert probe.kwonly.__doc__ == "Keyword-only parameters with defaults."
    assert str(inspect.signature(probe.mixed)) == str(inspect.signature(mixed))
    assert str(inspect.signature(probe.kwonly)) == str(inspect.signature(kwonly))


def test_signature_is_made_on_first_use_and_kept():
    for fn in (probe.kwonly, probe.Service.describe, probe.make_adder(3)):
        first = fn.__signature__
        assert isinstance(first, inspect.Signature)
        assert fn.__signature__ is first
    assert probe.kwonly.__signature__ == inspect.signature(kwonly)


def test_attributes_are_settable(monkeypatch):
    fn = probe.two
    monkeypatch.setattr(fn, "marker", "set", raising=False)
    assert fn.__dict__["marker"] == "set"
    monkeypatch.setattr(fn, "__qualname__", "Renamed.two")
    with pytest.raises(TypeError, match=r"^Renamed\.two\(\) missing 1 required"):
        fn(1)
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        fn.__qualname__ = 3
    with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
        fn.__defaults__ = [1]


def test_pickles_and_copies_by_reference():
    for fn in (probe.two, probe.Service.describe):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert copy.deepcopy(fn) is fn
    with pytest.raises(AttributeError, match="Can't pickle local object 'make_adder.<locals>.add'"):
        pickle.dumps(probe.make_adder(1))


def test_type_hints_resolve_text_annotations_in_module_globals():
    assert typing.get_type_hints(probe.hinted) == {
        "x": typing.Optional[int],  # noqa: UP045
        "items": list[str],
        "return": probe.Point,
    }
    with pytest.raises(NameError, match="name 'OperationResult' is not defined"):
        typing.get_type_hints(probe.annotated)


def test_closures_are_new_functions_with_locals_qualnames():
    add_one, add_two = probe.make_adder(1), probe.make_adder(2)
    assert add_one is not add_two
    assert (add_one(10), add_two(10)) == (11, 12)
    assert add_one.__qualname__ == "make_adder.<locals>.add"
    assert add_one.__name__ == "add"
    assert str(inspect.signature(add_one)) == "(x: 'int') -> 'int'"
    # Made once per definition, not per call: the same signature object serves both.
    assert add_one.__signature__ is add_two.__signature__
    service = probe.Service()
    assert service.make_inner().__qualname__ == "Service.make_inner.<locals>.inner"
    assert service.make_inner()() is service


def test_closure_defaults_are_evaluated_by_each_definition():
    fives, sevens = probe.make_stepper(1, 5), probe.make_stepper(1, 7)
    assert (fives(), sevens()) == (6, 8)
    assert (fives.__defaults__, sevens.__defaults__) == ((5,), (7,))
    assert str(inspect.signature(sevens)) == "(by=7)"


def test_closure_references_are_visible_to_gc():
    class Holder:
        pass

    holder = Holder()
    holder.fn = probe.make_adder(holder)  # holder -> closure -> holder
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None


def test_binds_as_a_method():
    service = probe.Service()
    bound = service.describe
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is probe.Service.__dict__["describe"]
    assert bound(3) == ("service", 3)
    assert str(inspect.signature(bound)) == "(x: 'int') -> 'tuple'"
    assert probe.Service.describe.__qualname__ == "Service.describe"

    class Plain:
        pair = probe.two

    plain = Plain()
    assert plain.pair(5) == (plain, 5)
    assert Plain.pair(1, 2) == (1, 2)


def test_staticmethod():
    assert isinstance(probe.Service.__dict__["version"], staticmethod)
    assert probe.Service.version() == probe.Service().version() == "1.0"
    assert probe.Service.version.__qualname__ == "Service.version"


async def test_coroutine_functions_run_under_asyncio():
    assert inspect.iscoroutinefunction(probe.add_later)
    assert asyncio.iscoroutinefunction(probe.add_later)
    assert not inspect.iscoroutinefunction(probe.two)
    coro = probe.add_later(1, 2)
    assert coro.__qualname__ == "add_later"
    assert await coro == 3
    assert await asyncio.gather(*(probe.add_later(i, i) for i in range(5))) == [0, 2, 4, 6, 8]


async def test_coroutine_methods_and_closures():
    service = probe.Service()
    assert inspect.iscoroutinefunction(service.run)
    assert await service.run(4) == ("service", 4)
    waiter = probe.make_waiter("value")
    assert inspect.iscoroutinefunction(waiter)
    assert await waiter() == "value"


def test_generator_functions():
    assert list(probe.count_up(3)) == [0, 1, 2]


@pytest.mark.parametrize(
    ("op", "value", "expected"),
    [
        ("truthy", [], False),
        ("truthy", "x", True),
        ("format", 1.5, format(1.5, "")),
        ("format", None, "None"),
        ("str", 5, "5"),
        ("str", "same", "same"),
        ("str", type("Text", (str,), {})("sub"), "sub"),
        ("list", [1, 2], ([1, 2], False)),
        ("list", "ab", (["a", "b"], False)),
        ("int", "42", 42),
        ("int", 3.9, 3),
        ("round", 2.5, 2),
        ("round", 3.5, 4),
        ("lower", "MiXed", "mixed"),
        ("repr", [1, "a"], "[1, 'a']"),
        ("contains", ({"k": 7}.values(), 7), True),
        ("contains", ("a/b", "/"), True),
        ("contains", ((x for x in range(3)), 5), False),
        ("nonempty_text", "x", True),
        ("nonempty_text", type("Text", (str,), {})("sub"), True),
        ("nonempty_text", "", False),
        ("nonempty_text", b"bytes", False),
        ("nonempty_text", 7, False),
        ("nonempty_text", None, False),
    ],
)
def test_value_helpers_follow_python(op, value, expected):
    result = probe.value_op(op, value)
    assert result == expected and type(result) is type(expected)


def test_value_helpers_propagate_python_errors():
    class Broken:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        probe.value_op("truthy", Broken())
    with pytest.raises(ValueError, match="invalid literal for int"):
        probe.value_op("int", "x")


def test_coroutine_frame_traverses_its_scope():
    class Holder:
        pass

    holder = Holder()
    # holder -> coroutine -> frame's Scope -> closure -> captured holder
    holder.coro = probe.make_waiter(holder)()
    alive = weakref.ref(holder)
    del holder
    with pytest.warns(RuntimeWarning, match="'make_waiter.<locals>.wait' was never awaited"):
        gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    ("name", "args", "kwargs"),
    [
        ("kwonly", ("arg",), {"k": "arg", "flag": "arg"}),
        ("mixed", ("arg", "arg"), {"k": "arg", "extra": "arg"}),
        ("two", ("arg",), {}),
        ("two", ("arg",), {"a": "arg"}),
        ("kwo", ("arg", "arg"), {"k": "arg"}),
        ("gather", ("arg", "arg"), {"first": "arg"}),
        ("call_through", (int, "arg"), {}),  # the error path
    ],
)
def test_calls_leave_no_references_behind(name, args, kwargs):
    fn = getattr(probe, name)
    marker = object()

    def swap(values):
        return [marker if value == "arg" else value for value in values]

    args = tuple(swap(args))
    kwargs = dict(zip(kwargs, swap(kwargs.values()), strict=True))
    before = sys.getrefcount(marker)
    for _ in range(100):
        try:
            fn(*args, **kwargs)
        except (TypeError, ValueError):
            pass
    assert sys.getrefcount(marker) == before
