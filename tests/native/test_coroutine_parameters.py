"""A coroutine or generator cannot take a Python value it does not own: a reference (or a
borrowed py::handle) would name the caller's object, gone by the time the body runs, and the
frame would show that freed memory to the garbage collector. Nor can it take loom::Locals it cannot
take over (inside an Outcome or a container, or const): they would stay registered with the
caller's frame, out of the collector's sight in this one. Nor a reference or a view of any other
value (const std::string&, std::string_view, std::span): the caller's memory. Nor anything but a
value that owns all it holds (a pointer, const char* included, or a struct holding a view, a
reference or a pointer). The compiler refuses each, saying what to write instead."""

import re
import subprocess
import sysconfig
from pathlib import Path

import pybind11
import pytest

ROOT = Path(__file__).resolve().parents[2]
ADVICE = "Take Python values by value in a coroutine"

REFUSED = {
    "py::object&": "loom::Coro f(py::object& x) { co_return x; }",
    "py::object&&": "loom::Coro f(py::object&& x) { co_return x; }",
    "const py::object&": "loom::Coro f(loom::Scope g, const py::object& x) { co_return x; }",
    "const py::list&": "loom::Coro f(const py::list& items) { co_return items; }",
    "borrowed py::handle": "loom::Coro f(py::handle x) { co_return x; }",
    "loom::Local&": "loom::Coro f(loom::Local<>& x) { co_return x; }",
    "vector of objects by reference": (
        "loom::Coro f(const std::vector<py::object>& xs) { co_return xs[0]; }"
    ),
    "optional str by reference": "loom::Coro f(std::optional<py::str>& x) { co_return *x; }",
    "generator": "loom::Gen f(const py::dict& d) { co_yield d; }",
    "lambda": "auto f = [](py::object& x) -> loom::Coro { co_return x; };",
    "method": "struct C { loom::Coro f(py::str& x) { co_return x; } };",
    "raw pointer": "loom::Coro f(PyObject* x) { co_return py::reinterpret_borrow<py::object>(x); }",
    "pointer to an object": "loom::Coro f(py::object* x) { co_return *x; }",
    "pointer to a const list": "loom::Gen f(const py::list* items) { co_yield *items; }",
    "reference wrapper": "loom::Coro f(std::reference_wrapper<py::str> x) { co_return x.get(); }",
    "span of objects": "loom::Coro f(std::span<py::object> xs) { co_return xs[0]; }",
    "vector of pointers": "loom::Coro f(std::vector<PyObject*> xs) { co_return py::none(); }",
    "tuple of references": (
        "loom::Coro f(std::tuple<const py::object&> x) { co_return std::get<0>(x); }"
    ),
    # Locals the frame cannot take over stay registered with the caller's frame.
    "Outcome": "loom::Coro f(loom::Outcome got) { co_return got.value(); }",
    "Outcome by reference": "loom::Coro f(const loom::Outcome& got) { co_return got.value(); }",
    "pointer to an Outcome": "loom::Coro f(loom::Outcome* got) { co_return got->value(); }",
    "const Local": "loom::Coro f(const loom::Local<> x) { co_return x; }",
    "vector of Locals": "loom::Coro f(std::vector<loom::Local<>> xs) { co_return xs[0]; }",
    "optional Local": "loom::Gen f(std::optional<loom::Local<py::list>> x) { co_yield *x; }",
    "pair with an Outcome": (
        "loom::Coro f(std::pair<int, loom::Outcome> p) { co_return p.second.value(); }"
    ),
    "tuple of Locals": (
        "loom::Coro f(std::tuple<loom::Local<>, int> x) { co_return std::get<0>(x); }"
    ),
}
# References and views of other values: the caller's memory, gone as well.
MEMORY_ADVICE = "Take values by value in a coroutine"
REFUSED_MEMORY = {
    "text by reference": "loom::Coro f(const std::string& s) { co_return py::str(s); }",
    "text view": "loom::Coro f(std::string_view s) { co_return py::str(std::string(s)); }",
    "span of numbers": "loom::Gen f(std::span<const int> xs) { co_yield py::int_(xs[0]); }",
    "number by reference, after a value": "loom::Coro f(py::object x, int& n) { co_return x; }",
    "vector of text views": (
        "loom::Coro f(py::object x, std::vector<std::string_view> names) { co_return x; }"
    ),
    "optional text by reference": (
        "loom::Coro f(const std::optional<std::string>& s) { co_return py::none(); }"
    ),
    "pair holding a reference": (
        "loom::Coro f(std::pair<int, const std::string&> p) { co_return py::none(); }"
    ),
    "lambda taking text by reference": (
        "auto f = [](const std::string& s) -> loom::Coro { co_return py::str(s); };"
    ),
}
# Anything but a value that owns all it holds: what it names may be gone when the body runs.
OWNING_ADVICE = "coroutine parameters by value and owning what they hold"
REFUSED_UNOWNED = {
    "pointer to text": "loom::Coro f(const char* s) { co_return py::str(s); }",
    "pointer to text after a value": (
        "loom::Gen f(py::object x, const char* name) { co_yield py::str(name); }"
    ),
    "pointer to a struct": (
        "struct Options { std::string name; }; "
        "loom::Coro f(Options* options) { co_return py::str(options->name); }"
    ),
    "struct holding a text view": (
        "struct Options { std::string_view name; }; "
        "loom::Coro f(Options o) { co_return py::str(std::string(o.name)); }"
    ),
    "struct holding text by reference": (
        "struct Options { const std::string& name; }; "
        "loom::Coro f(Options o) { co_return py::str(o.name); }"
    ),
    "struct holding a span": (
        "struct Sizes { std::span<const int> all; }; "
        "loom::Coro f(Sizes s) { co_return py::int_(s.all.size()); }"
    ),
    "struct holding a raw pointer": (
        "struct Options { int n; const char* name; }; "
        "loom::Coro f(Options o) { co_return py::str(o.name); }"
    ),
    "struct nesting a struct that holds a pointer": (
        "struct Inner { std::string text; const char* name; }; "
        "struct Options { int n; Inner inner; }; "
        "loom::Coro f(py::object x, Options o) { co_return x; }"
    ),
    "struct whose base holds a view": (
        "struct Base { std::string_view name; }; struct Options : Base { int n; }; "
        "loom::Coro f(Options o) { co_return py::int_(o.n); }"
    ),
    "array of pointers in a struct": (
        "struct Names { const char* all[2]; }; "
        "loom::Coro f(Names n) { co_return py::str(n.all[0]); }"
    ),
    "optional pointer": "loom::Coro f(std::optional<const char*> s) { co_return py::none(); }",
    "vector of structs holding a view": (
        "struct Named { std::string_view name; }; "
        "loom::Coro f(std::vector<Named> all) { co_return py::none(); }"
    ),
    "class with a constructor": (
        "class Options { public: explicit Options(std::string n) : name_(std::move(n)) {} "
        "private: std::string name_; }; loom::Coro f(Options o) { co_return py::none(); }"
    ),
    "std::function": "loom::Coro f(std::function<int()> read) { co_return py::int_(read()); }",
    "shared pointer": "loom::Coro f(std::shared_ptr<int> n) { co_return py::int_(*n); }",
    "lambda taking a pointer": (
        "auto f = [](const char* s) -> loom::Coro { co_return py::str(s); };"
    ),
}
ACCEPTED = {
    "by value": (
        "loom::Coro f(loom::Scope g, py::object x, py::list items, loom::Local<> kept) "
        "{ co_return x; }"
    ),
    "container by value": "loom::Coro f(std::vector<py::object> xs) { co_return xs[0]; }",
    "text by value": "loom::Coro f(std::string s) { co_return py::str(s); }",
    "lambda with captures": (
        "inline void g() { int n = 0; auto f = [&n](py::object x) -> loom::Coro { ++n; "
        "co_return x; }; (void)f; }"
    ),
    "mutable lambda": (
        "inline void g() { auto f = [n = 0](py::object x) mutable -> loom::Coro { ++n; "
        "co_return x; }; (void)f; }"
    ),
    "generator by value": "loom::Gen f(py::dict d) { co_yield d; }",
    "lambda by value": "auto f = [](py::object x) -> loom::Coro { co_return x; };",
    "method by value": "struct C { loom::Coro f(py::str x) { co_return x; } };",
    "tuple of values": "loom::Coro f(std::tuple<py::object, int> x) { co_return std::get<0>(x); }",
    "enum": "enum class Kind { a, b }; loom::Coro f(Kind k) { co_return py::int_(int(k)); }",
    "vector of strings": (
        "loom::Gen f(std::vector<std::string> names) { co_yield py::str(names[0]); }"
    ),
    "struct of owning fields, nested": (
        "enum class Kind { plain }; "
        "struct Inner { std::string name; std::vector<std::string> tags; Kind kind; }; "
        "struct Options { Inner inner; int count = 0; double ratio; bool on; "
        "std::optional<std::string> note; std::map<std::string, Inner> by_name; "
        "std::variant<int, std::string> id; std::array<Inner, 2> pair; int raw[3]; "
        "std::pair<std::string, long> p; std::tuple<int, std::string> t; py::object extra; }; "
        "loom::Coro f(py::object x, Options o) { co_return py::str(o.inner.name); }"
    ),
    "struct with a base of owning fields": (
        "struct Base { std::string name; }; struct Options : Base { int n; }; "
        "loom::Coro f(Options o) { co_return py::str(o.name); }"
    ),
    "empty struct": "struct Tag {}; loom::Coro f(Tag, py::object x) { co_return x; }",
    "pointer to a function": (
        "py::object read(py::object); "
        "loom::Coro f(py::object (*reader)(py::object), py::object x) { co_return reader(x); }"
    ),
    "an unstarted coroutine": (
        "loom::Coro f(loom::Coro body) { py::object r = co_await std::move(body); co_return r; }"
    ),
}


@pytest.fixture(scope="module")
def errors_by_shape(tmp_path_factory):
    """Compiles one source holding every shape, one per line, and returns ({shape: the errors
    the compiler reported for its line}, the compiler's output)."""
    shapes = {**REFUSED, **REFUSED_MEMORY, **REFUSED_UNOWNED, **ACCEPTED}
    lines = ['#include "loom/loom.hpp"', "#include <array>", "#include <functional>",
             "#include <map>", "#include <memory>", "#include <optional>", "#include <span>",
             "#include <string>", "#include <string_view>", "#include <tuple>",
             "#include <utility>", "#include <variant>", "#include <vector>",
             "namespace py = pybind11;"]  # fmt: skip
    first = len(lines) + 1
    lines += [f"namespace shape{n} {{ {code} }}" for n, code in enumerate(shapes.values())]
    source = tmp_path_factory.mktemp("compile") / "shapes.cpp"
    source.write_text("\n".join(lines) + "\n")
    done = subprocess.run(
        ["g++", "-std=c++20", "-fsyntax-only", f"-I{ROOT / 'native' / 'include'}",
         "-isystem", pybind11.get_include(), "-isystem", sysconfig.get_paths()["include"],
         str(source)],
        capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    # An error is the source line's when it is reported there, or in a header instantiated
    # from there (GCC names that line, "required from here", just before the error).
    at_source = re.compile(rf"{re.escape(str(source))}:(\d+):\d+:\s+(.*)")
    errors, line_number = {}, None
    for line in done.stderr.splitlines():
        here = at_source.match(line)
        if here:
            line_number = int(here.group(1))
        if here and here.group(2).startswith("required from here"):
            continue
        if ": error: " in line and line_number is not None:
            errors.setdefault(line_number, []).append(line)
    by_shape = {shape: errors.get(first + n, []) for n, shape in enumerate(shapes)}
    return by_shape, done.stderr


@pytest.mark.parametrize("shape", REFUSED)
def test_a_parameter_the_frame_does_not_own_does_not_compile(errors_by_shape, shape):
    errors, output = errors_by_shape
    assert any(ADVICE in error for error in errors[shape]), output[-3000:]


@pytest.mark.parametrize("shape", REFUSED_MEMORY)
def test_a_reference_or_view_of_other_values_does_not_compile(errors_by_shape, shape):
    errors, output = errors_by_shape
    assert any(MEMORY_ADVICE in error for error in errors[shape]), output[-3000:]


@pytest.mark.parametrize("shape", REFUSED_UNOWNED)
def test_a_parameter_that_does_not_own_what_it_holds_does_not_compile(errors_by_shape, shape):
    errors, output = errors_by_shape
    assert any(OWNING_ADVICE in error for error in errors[shape]), output[-3000:]


@pytest.mark.parametrize("shape", ACCEPTED)
def test_parameters_the_frame_owns_compile(errors_by_shape, shape):
    errors, output = errors_by_shape
    assert errors[shape] == [], output[-3000:]
