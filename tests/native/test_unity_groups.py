"""The unity build's grouping: two sources declaring the same file-level name never share a unit
(a unity unit of fleet's command files, each with its own `execute`, redefines it)."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "cmake" / "unity_groups.py"


def grouped(tmp_path, sources: dict[str, str], size: int = 8) -> list[list[str]]:
    for name, text in sources.items():
        (tmp_path / name).write_text(text)
    printed = subprocess.run(
        [sys.executable, str(SCRIPT), "--size", str(size), *(str(tmp_path / n) for n in sources)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    groups: dict[str, list[str]] = {}
    for line in printed.splitlines():
        number, path = line.split(" ", 1)
        groups.setdefault(number, []).append(pathlib.Path(path).name)
    return list(groups.values())


@pytest.mark.parametrize(
    "declaration",
    [
        "py::object execute(loom::Scope g) {",
        "static py::object execute(const loom::Scope& g,",
        "constexpr double execute = 1.5;",
        "const char* const execute[] = {",
        "struct execute : loom::State {",
        "enum class execute : unsigned char { a, b };",
        "using execute = loom::StateRef<Start>;",
        "#define execute 1",
    ],
)
def test_files_declaring_one_name_go_to_different_units(tmp_path, declaration):
    body = "namespace fleet {\nnamespace {\n\n" + declaration + "\n\n}  // namespace\n}\n"
    other = "namespace fleet {\nnamespace {\npy::object other(loom::Scope g) {\n}\n}\n}\n"
    groups = grouped(tmp_path, {"a.cpp": body, "b.cpp": body, "c.cpp": other})
    assert groups == [["a.cpp", "c.cpp"], ["b.cpp"]]


def test_names_used_inside_a_body_do_not_split_units(tmp_path):
    user = (
        "namespace fleet {\nnamespace {\n\npy::object NAME(loom::Scope g) {\n"
        '    py::object registry = g["_get_registry"]();\n'
        "    return registry;\n}\n\n}  // namespace\n}\n"
        'LOOM_DEF("NAME", NAME);\n'
    )
    sources = {f"{name}.cpp": user.replace("NAME", name) for name in ["one", "two", "three"]}
    sources["four.cpp"] = 'LOOM_DEF("_four", four, .returns = "None");\n'
    assert grouped(tmp_path, sources) == [["four.cpp", "one.cpp", "three.cpp", "two.cpp"]]


def test_a_unit_holds_at_most_size_files(tmp_path):
    sources = {f"f{index}.cpp": f"void f{index}() {{}}\n" for index in range(5)}
    assert [len(group) for group in grouped(tmp_path, sources, size=2)] == [2, 2, 1]
