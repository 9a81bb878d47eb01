"""Module bodies: exec on import, late-bound globals, `from m import a`, classes."""

import abc
import builtins
import dataclasses
import importlib.machinery
import sys
import traceback
from pathlib import Path

import _loom_probe as probe
import pydantic
import pytest


def test_probe_is_the_built_extension():
    assert probe.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


# --- exec -------------------------------------------------------------------------------------


@pytest.fixture
def body_control(plant_module):
    """State the _loom_probe_body module reads while its body runs."""
    state = {"runs": 0, "fail": None}
    plant_module("_loom_probe_body_control", state=state)
    yield state
    sys.modules.pop("_loom_probe_body", None)


def test_failing_body_raises_its_own_exception_and_reruns_whole(body_control, fresh_import):
    failure = LookupError("body failed")
    body_control["fail"] = failure
    with pytest.raises(LookupError) as raised:
        fresh_import("_loom_probe_body")
    assert raised.value is failure
    assert "_loom_probe_body" not in sys.modules

    body_control["fail"] = "cpp"
    with pytest.raises(RuntimeError, match="^body failed in C\\+\\+$"):
        fresh_import("_loom_probe_body")
    assert "_loom_probe_body" not in sys.modules

    body_control["fail"] = None
    module = fresh_import("_loom_probe_body")
    assert body_control["runs"] == 3
    assert module.runs_seen() == 3
    assert sys.modules["_loom_probe_body"] is module


def _line_of(source: Path, text: str) -> int:
    [line] = [n for n, line in enumerate(source.read_text().splitlines(), 1) if text in line]
    return line


def test_failing_body_names_the_failing_statement_in_its_traceback(plant_module, fresh_import):
    plant_module("_loom_probe_body_control")  # no `state`: the body's import row fails
    with pytest.raises(ImportError, match="cannot import name 'state'") as raised:
        fresh_import("_loom_probe_body")
    last = traceback.extract_tb(raised.value.__traceback__)[-1]
    source = Path(__file__).parent / "ext" / "_loom_probe_body" / "body.cpp"
    assert (last.filename, last.name, last.lineno) == (
        "tests/native/ext/_loom_probe_body/body.cpp",
        "<module>",
        _line_of(source, '{.module = "_loom_probe_body_control"'),
    )


def test_each_import_runs_the_body_into_a_new_module(body_control, fresh_import):
    first = fresh_import("_loom_probe_body")
    second = fresh_import("_loom_probe_body")
    assert second is not first
    assert (first.runs_seen(), second.runs_seen()) == (1, 2)


# --- late binding -----------------------------------------------------------------------------


def test_rebinding_a_module_name_changes_what_functions_call(monkeypatch):
    assert probe.call_helper(4) == 8
    monkeypatch.setattr(probe, "helper", lambda x: ("fake", x))
    assert probe.call_helper(4) == ("fake", 4)
    monkeypatch.undo()
    assert probe.call_helper(4) == 8


def test_a_name_read_again_sees_every_change(monkeypatch):
    # Read twice first, so what the second read found is what a third could reuse.
    for _ in range(2):
        assert probe.builtin_len([1, 2]) == 2
    monkeypatch.setattr(builtins, "len", lambda x: "builtins changed")
    assert probe.builtin_len([1, 2]) == "builtins changed"
    monkeypatch.setattr(probe, "len", lambda x: "module changed", raising=False)
    assert probe.builtin_len([1, 2]) == "module changed"
    monkeypatch.undo()
    assert probe.builtin_len([1, 2]) == 2

    for _ in range(2):
        assert probe.call_helper(4) == 8
    helper = probe.helper
    monkeypatch.delattr(probe, "helper")
    with pytest.raises(NameError, match="name 'helper' is not defined"):
        probe.call_helper(4)
    monkeypatch.setattr(probe, "helper", helper, raising=False)
    assert probe.call_helper(4) == 8


def test_a_name_read_between_writes_to_the_module_sees_every_change(monkeypatch):
    # Writes to the module between reads, as `global x; x = ...` makes them: the name is then
    # found where the module's dict keeps it, which moves when the name is deleted and added
    # again or the dict grows.
    def read_between_writes():
        for _ in range(3):
            probe.bump()
            yield probe.call_helper(4)

    helper = probe.helper
    assert list(read_between_writes()) == [8] * 3
    monkeypatch.setattr(probe, "helper", lambda x: ("rebound", x))
    assert list(read_between_writes()) == [("rebound", 4)] * 3
    monkeypatch.delattr(probe, "helper")
    with pytest.raises(NameError, match="name 'helper' is not defined"):
        probe.call_helper(4)
    monkeypatch.setattr(probe, "helper", lambda x: ("added again", x), raising=False)
    assert list(read_between_writes()) == [("added again", 4)] * 3
    for i in range(500):
        monkeypatch.setattr(probe, f"_filler_{i}", i, raising=False)
    assert list(read_between_writes()) == [("added again", 4)] * 3
    monkeypatch.setattr(probe, "helper", helper)
    assert list(read_between_writes()) == [8] * 3


@pytest.mark.parametrize("lookup", [probe.global_named, probe.global_named_static])
def test_names_from_a_reused_buffer_are_looked_up_by_their_text(lookup):
    # Each call's name sits at the same address (a frame's buffer, a static one): a cache by
    # address alone would answer "helper" for all of them.
    for name in ["helper", "bump", "helper", "call_helper", "len"]:
        assert lookup(name) is getattr(probe, name, len)


def test_module_names_shadow_builtins(monkeypatch):
    assert probe.builtin_len([1, 2]) == 2
    monkeypatch.setattr(probe, "len", lambda x: "shadowed", raising=False)
    assert probe.builtin_len([1, 2]) == "shadowed"


def test_functions_write_module_state_back(monkeypatch):
    monkeypatch.setattr(probe, "counter", 41)
    assert probe.bump() == 42
    assert probe.counter == 42


def test_a_name_functions_write_reads_right_through_every_change(monkeypatch):
    # A name written again and again is stored where the module's dict keeps it, which moves
    # when the name is deleted and added again or the dict grows.
    def bumps():
        return [probe.bump() for _ in range(3)]

    monkeypatch.setattr(probe, "counter", 0)
    assert bumps() == [1, 2, 3]
    monkeypatch.setattr(probe, "counter", 10)
    assert (bumps(), probe.counter) == ([11, 12, 13], 13)
    monkeypatch.delattr(probe, "counter")
    with pytest.raises(NameError, match="name 'counter' is not defined"):
        probe.bump()
    monkeypatch.setattr(probe, "counter", 20, raising=False)
    assert (bumps(), probe.counter) == ([21, 22, 23], 23)
    for i in range(500):
        monkeypatch.setattr(probe, f"_filler_{i}", i, raising=False)
    assert (bumps(), probe.counter) == ([24, 25, 26], 26)


def test_a_write_whose_old_value_rebinds_the_name_on_release_reads_the_rebinding(monkeypatch):
    class Released(int):
        def __del__(self):
            probe.counter = 100

    monkeypatch.setattr(probe, "counter", 0)
    probe.bump()
    probe.bump()
    probe.counter = Released(5)
    assert probe.bump() == 6
    assert probe.counter == 100
    assert probe.bump() == 101


def test_a_watched_module_dict_hears_of_every_write_by_a_function(monkeypatch):
    testcapi = pytest.importorskip("_testcapi")
    monkeypatch.setattr(probe, "counter", 0)
    probe.bump()
    probe.bump()
    watcher = testcapi.add_dict_watcher(0)  # records each event as "mod:key:value"
    try:
        testcapi.watch_dict(watcher, vars(probe))
        probe.bump()
        probe.bump()
        events = testcapi.get_dict_watcher_events()
    finally:
        testcapi.unwatch_dict(watcher, vars(probe))
        testcapi.clear_dict_watcher(watcher)
    assert events == ["mod:counter:3", "mod:counter:4"]


def record(*args, **kwargs):
    return (args, kwargs)


class Recorder:
    def method(self, *args, **kwargs):
        return (self, args, kwargs)


RECORDER = Recorder()


@pytest.mark.parametrize(
    ("target", "spelling", "x", "expected"),
    [
        (record, "no arguments", 4, ((), {})),
        (record, "object", 4, ((4,), {})),
        (record, "two objects", 4, ((4, 4), {})),
        (record, "object and C++ value", 4, ((4, 2), {})),
        (record, "keyword", 4, ((4,), {"key": 4})),
        (record, "*args", (4, 5), ((4, 5), {})),
        (record, "**kwargs", {"a": 4}, ((), {"a": 4})),
        # A bound method puts its self in the slot before the arguments.
        (RECORDER.method, "two objects", 4, (RECORDER, (4, 4), {})),
        (RECORDER.method, "keyword", 4, (RECORDER, (4,), {"key": 4})),
        (len, "object", [1, 2], 2),
        (probe.helper, "object", 4, 8),  # a toolkit function of the same module
        (probe.two, "two objects", 4, (4, 4)),
        (probe.gather, "keyword", 4, (4, (), {"key": 4})),
        (probe.two, "**kwargs", {"a": 4, "b": 5}, (4, 5)),
    ],
)
def test_calling_a_module_name_passes_every_spelling_of_arguments(
    monkeypatch, target, spelling, x, expected
):
    monkeypatch.setattr(probe, "target", target, raising=False)
    assert probe.call_global("target", spelling, x) == expected


@pytest.mark.parametrize(
    ("target", "spelling", "error", "message"),
    [
        (
            probe.helper,
            "two objects",
            TypeError,
            r"^helper\(\) takes 1 positional argument but 2 were given$",
        ),
        (record, "null object", TypeError, "Unable to convert call argument '1'"),
        (probe.fail_with, "object", LookupError, "^raised by the callee$"),
    ],
)
def test_calling_a_module_name_reports_the_callees_errors(
    monkeypatch, target, spelling, error, message
):
    monkeypatch.setattr(probe, "target", target, raising=False)
    with pytest.raises(error, match=message):
        probe.call_global("target", spelling, LookupError("raised by the callee"))


def test_a_failing_toolkit_function_called_by_name_adds_its_traceback_entry(monkeypatch):
    monkeypatch.setattr(probe, "target", probe.fail_with, raising=False)
    with pytest.raises(LookupError) as raised:
        probe.call_global("target", "object", LookupError("deep"))
    names = [entry.name for entry in traceback.extract_tb(raised.value.__traceback__)]
    assert names[-2:] == ["call_global", "fail_with"]


def test_unbound_name_is_pythons_name_error():
    with pytest.raises(NameError) as raised:
        probe.missing_global()
    assert str(raised.value) == "name 'no_such_name' is not defined"
    assert raised.value.name == "no_such_name"


# --- from m import a --------------------------------------------------------------------------


def python_from_import(module, name):
    namespace = {}
    try:
        exec(f"from {module} import {name} as found", namespace)
    except ImportError as error:
        return ("ImportError", str(error), error.name, error.path)
    return ("found", namespace["found"])


def ours(module, name):
    try:
        return ("found", probe.import_name(module, name))
    except ImportError as error:
        return ("ImportError", str(error), error.name, error.path)


@pytest.fixture
def planted(plant_module):
    plant_module("_loom_probe_planted", value="planted value")
    plant_module("_loom_probe_pkg")  # a package whose submodule is not an attribute (yet)
    plant_module("_loom_probe_pkg.sub", marker=1)


@pytest.mark.parametrize(
    ("module", "name"),
    [
        ("json", "loads"),
        ("json", "no_such_name"),
        ("xml.dom", "minidom"),  # submodule imported through the fromlist
        ("_loom_probe_planted", "value"),  # whatever sys.modules holds wins
        ("_loom_probe_planted", "missing"),  # no __file__: "(unknown location)"
        ("_loom_probe_pkg", "sub"),  # falls back to sys.modules["_loom_probe_pkg.sub"]
    ],
)
def test_from_import_matches_python(planted, module, name):
    result = ours(module, name)
    assert result == python_from_import(module, name)
    if result[0] == "found":
        assert result[1] is python_from_import(module, name)[1]


def test_missing_module_is_module_not_found():
    with pytest.raises(ModuleNotFoundError, match="No module named '_loom_no_such_module'"):
        probe.import_name("_loom_no_such_module", "x")


def test_import_if_present_is_none_only_where_the_import_fails(planted, plant_module):
    assert probe.import_name_if_present("_loom_probe_planted", "value") == "planted value"
    assert probe.import_name_if_present("_loom_probe_planted", "missing") is None
    assert probe.import_name_if_present("_loom_no_such_module", "x") is None
    broken = plant_module("_loom_probe_broken")
    broken.__getattr__ = lambda name: 1 / 0  # any other failure is no absent name
    with pytest.raises(ZeroDivisionError):
        probe.import_name_if_present("_loom_probe_broken", "anything")


def test_host_extras_are_looked_up_once_where_the_module_keeps_them(planted, monkeypatch):
    planted_module = sys.modules["_loom_probe_planted"]
    monkeypatch.setattr(probe, "_HOST_EXTRAS", {}, raising=False)
    assert probe.import_name_if_present("_loom_probe_planted", "value") == "planted value"
    assert probe.import_name_if_present("_loom_probe_planted", "missing") is None
    monkeypatch.setattr(planted_module, "value", "changed", raising=False)
    monkeypatch.setattr(planted_module, "missing", "there now", raising=False)
    assert probe.import_name_if_present("_loom_probe_planted", "value") == "planted value"
    assert probe.import_name_if_present("_loom_probe_planted", "missing") is None
    assert probe._HOST_EXTRAS == {
        "_loom_probe_planted.value": "planted value",
        "_loom_probe_planted.missing": None,
    }


class _Attributes:
    present = "here"
    none = None

    @property
    def failing(self):
        raise ZeroDivisionError

    @property
    def lacking(self):
        raise AttributeError("lacking")


@pytest.mark.parametrize(
    "name, expected",
    [("present", "here"), ("none", None), ("absent", "fallback"), ("lacking", "fallback")],
)
def test_attr_or_is_getattr_with_a_default(name, expected):
    assert probe.attr_or(_Attributes(), name, "fallback") == expected
    assert getattr(_Attributes(), name, "fallback") == expected


def test_attr_or_lets_other_errors_through():
    with pytest.raises(ZeroDivisionError):
        probe.attr_or(_Attributes(), "failing", None)


def _named(*, wanted): ...
def _open(**options): ...
def _positional(wanted, /): ...


def _model(extra: str = "forbid", **fields) -> type[pydantic.BaseModel]:
    """A model not built yet: its signature is `(**data)` until its first use."""
    config = pydantic.ConfigDict(extra=extra, defer_build=True)
    return pydantic.create_model("Item", __config__=config, **fields)


@pytest.mark.parametrize(
    "function, takes",
    [(_named, True), (_open, True), (_positional, False), (print, False), (object(), False),
     (_model(wanted=(int, 0)), True), (_model(other=(int, 0)), False),
     (_model("allow", other=(int, 0)), True)],
    ids=["keyword", "any keyword", "positional only", "no signature", "not callable",
         "model field", "model without it", "model open to any"],
)  # fmt: skip
def test_takes_keyword_reads_the_signature(function, takes):
    assert probe.takes_keyword(function, "wanted") is takes


# --- classes ----------------------------------------------------------------------------------


def test_plain_class_through_new_class_with_metaclass_base():
    service = probe.Service
    assert type(service) is abc.ABCMeta
    assert service.__bases__ == (abc.ABC,)
    assert (service.__module__, service.__qualname__, service.__doc__) == (
        "_loom_probe",
        "Service",
        "A service.",
    )
    assert service.kind == "service"
    assert service().describe(1) == ("service", 1)


def test_frozen_slotted_dataclass():
    point_cls = probe.Point
    assert dataclasses.is_dataclass(point_cls)
    assert point_cls.__slots__ == ("x", "y")
    assert point_cls.__annotations__ == {"x": "int", "y": "int"}
    assert [f.name for f in dataclasses.fields(point_cls)] == ["x", "y"]
    point = point_cls(1)
    assert point == point_cls(1, 0) and hash(point) == hash(point_cls(1, 0))
    assert not hasattr(point, "__dict__")
    with pytest.raises(dataclasses.FrozenInstanceError):
        point.x = 2
    assert point_cls(2, 3).total() == 5
    assert point_cls.total.__qualname__ == "Point.total"
