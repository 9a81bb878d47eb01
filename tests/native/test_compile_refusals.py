"""What the toolkit's API refuses at build time (warnings as errors), each with a message saying
what to write instead: an Outcome dropped unread, or whose test is dropped, hides a failure
without a word; a value named in an Outcome, or an iterator of characters, taken from one made
in the expression would outlive what it names. Written as module code writes them, they
compile."""

import subprocess
import sysconfig
from pathlib import Path

import pybind11
import pytest

ROOT = Path(__file__).resolve().parents[2]
DROPPED = "void f(py::object fn) { loom::try_call([&] { fn(); }); }"
KEPT = [
    'void f(py::object fn) { loom::try_call([&] { fn(); }).drop("calling %s", fn); }',
    "bool f(py::object fn) { return loom::try_call([&] { fn(); }).failed(); }",
    "loom::Coro f(py::object fn) { loom::Outcome got = co_await loom::try_await(fn); "
    "co_return got.value(); }",
    "py::object f(py::object fn) { loom::Outcome got = loom::try_call([&] { return fn(); }); "
    "const py::object& value = got.value(); return got.failed() ? got.error() : value; }",
    "py::str f(py::object fn) { return loom::try_call([&] { fn(); }).message(); }",
    "long f(py::object x) { long n = 0; for (char32_t c : loom::chars(loom::to_str(x))) "
    "{ n += c == '/'; } return n; }",
    "char32_t f(py::object x) { loom::Chars text = loom::chars(loom::to_str(x)); "
    "auto it = text.begin(); return it == text.end() ? U'\\0' : *it; }",
]
# (what the build refuses, a piece of what it says)
REFUSED = {
    "value of an Outcome made in the expression, as a handle": (
        "void f(py::object fn) { py::handle h = loom::try_call([&] { return fn(); }).value(); "
        "h.inc_ref(); }",
        "name the Outcome first",
    ),
    "value of an Outcome made in the expression, by reference": (
        "py::object f(py::object fn) { "
        "const py::object& v = loom::try_call([&] { return fn(); }).value(); return v; }",
        "name the Outcome first",
    ),
    "error of an awaited Outcome made in the expression": (
        "loom::Coro f(py::object fn) { "
        "const py::object& e = (co_await loom::try_await(fn)).error(); co_return e; }",
        "name the Outcome first",
    ),
    "iterator of characters made in the expression": (
        "char32_t f(py::object x) { auto it = loom::chars(loom::to_str(x)).begin(); return *it; }",
        "name them first",
    ),
    "end of characters made in the expression": (
        "bool f(py::object x) { loom::Chars t = loom::chars(x); "
        "return t.begin() == loom::chars(x).end(); }",
        "name them first",
    ),
    "failed() dropped": (
        "void f(py::object fn) { loom::Outcome got = loom::try_call([&] { fn(); }); "
        "got.failed(); }",
        "nodiscard",
    ),
    "failed_with() dropped": (
        "void f(py::object fn) { loom::Outcome got = loom::try_call([&] { fn(); }); "
        "got.failed_with(PyExc_OSError); }",
        "nodiscard",
    ),
}


def compile_errors(tmp_path, code: str) -> str:
    source = tmp_path / "shape.cpp"
    source.write_text(f'#include "loom/loom.hpp"\nnamespace py = pybind11;\n{code}\n')
    done = subprocess.run(
        ["g++", "-std=c++20", "-fsyntax-only", "-fvisibility=hidden", "-Wall", "-Werror",
         f"-I{ROOT / 'native' / 'include'}", "-isystem", pybind11.get_include(),
         "-isystem", sysconfig.get_paths()["include"], str(source)],
        capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    # The errors, and where in the shape a refusal inside a toolkit header was required from.
    lines = done.stderr.splitlines()
    return "\n".join(line for line in lines if ": error: " in line or "from here" in line)


def test_an_outcome_dropped_unread_does_not_compile(tmp_path):
    errors = compile_errors(tmp_path, DROPPED)
    assert "shape.cpp:3:" in errors and '.drop("what")' in errors, errors


@pytest.mark.parametrize(("code", "says"), REFUSED.values(), ids=REFUSED.keys())
def test_what_would_name_a_gone_value_or_hide_a_failure_does_not_compile(tmp_path, code, says):
    errors = compile_errors(tmp_path, code)
    assert "shape.cpp:3:" in errors and says in errors, errors


def test_an_outcome_read_or_dropped_on_purpose_compiles(tmp_path):
    code = "\n".join(f"namespace shape{n} {{ {line} }}" for n, line in enumerate(KEPT))
    assert compile_errors(tmp_path, code) == ""
