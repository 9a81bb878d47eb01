"""An Outcome dropped unread hides a failure without a word: the build (warnings as errors)
refuses it, saying how to drop one on purpose; read, or dropped with `.drop(...)`, it compiles."""

import subprocess
import sysconfig
from pathlib import Path

import pybind11

ROOT = Path(__file__).resolve().parents[2]
DROPPED = "void f(py::object fn) { loom::try_call([&] { fn(); }); }"
KEPT = [
    'void f(py::object fn) { loom::try_call([&] { fn(); }).drop("calling %s", fn); }',
    "bool f(py::object fn) { return loom::try_call([&] { fn(); }).failed(); }",
    "loom::Coro f(py::object fn) { loom::Outcome got = co_await loom::try_await(fn); "
    "co_return got.value(); }",
]


def compile_errors(tmp_path, code: str) -> str:
    source = tmp_path / "shape.cpp"
    source.write_text(f'#include "loom/loom.hpp"\nnamespace py = pybind11;\n{code}\n')
    done = subprocess.run(
        ["g++", "-std=c++20", "-fsyntax-only", "-fvisibility=hidden", "-Werror",
         f"-I{ROOT / 'native' / 'include'}", "-isystem", pybind11.get_include(),
         "-isystem", sysconfig.get_paths()["include"], str(source)],
        capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    return "\n".join(line for line in done.stderr.splitlines() if ": error: " in line)


def test_an_outcome_dropped_unread_does_not_compile(tmp_path):
    errors = compile_errors(tmp_path, DROPPED)
    assert "shape.cpp:3:" in errors and '.drop("what")' in errors, errors


def test_an_outcome_read_or_dropped_on_purpose_compiles(tmp_path):
    code = "\n".join(f"namespace shape{n} {{ {line} }}" for n, line in enumerate(KEPT))
    assert compile_errors(tmp_path, code) == ""
