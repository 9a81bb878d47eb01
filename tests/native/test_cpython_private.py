"""CPython's private API is reached from one place: native/src/cpython_private.h (and the .c file
built with the internal headers), under one version gate that is the range the package declares.
Anything private named elsewhere, or a gate wider or narrower than pyproject's, would let a build
for another CPython compile against a layout nobody checked."""

import importlib.util
import re
import shutil
import subprocess
import sysconfig
import textwrap
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
COMPAT = ("native/src/cpython_private.h", "native/src/cpython_private.c")
C_FAMILY = ("c", "cc", "cpp", "cxx", "h", "hh", "hpp", "hxx", "inc", "inl", "ipp", "tpp")

# What only the compat files may name: private functions and macros (a leading underscore), the
# internal headers and the switch that opens them, version tests, a silenced deprecation, and
# fields of the structs whose fields the documentation calls private (PyThreadState beyond
# `interp`, PyDictObject, PyCodeObject, PyCoroObject's frame state, PyInterpreterState's
# monitoring state).
PRIVATE = [
    (r"\b_Py[A-Za-z_]\w*|\b_PY[A-Z_]\w*", "a private name"),
    (
        r"\bPy_BUILD_CORE\w*|\bpycore_\w+"
        r"|[<\"][^<>\"\n]*(?<![\w.-])(?:internal|cpython)/[^<>\"\n]*\.h[>\"]",
        "an internal header",
    ),
    (r"\bPY_VERSION_HEX\b|\bPY_(?:MAJOR|MINOR)_VERSION\b", "a version gate"),
    (r"-Wdeprecated-declarations", "a silenced deprecation"),
    (
        r"(?:->|\.)\s*(?:ma_\w+|co_(?:flags|filename|name|qualname|code\w*|consts|names|\w*lines\w*)"
        r"|exc_info|exc_state|cr_frame_state|coroutine_origin_tracking_depth|c_recursion_remaining"
        r"|py_recursion_\w+|tracing|c_profile\w+|c_trace\w+|cframe|current_frame|datastack_\w+"
        r"|monitors|monitoring_callables)\b",
        "a private field",
    ),
]
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def project_sources() -> list[str]:
    listed = subprocess.run(
        ["git", "ls-files", "-co", "--exclude-standard", "--", *[f"*.{ext}" for ext in C_FAMILY]],
        cwd=ROOT, check=True, capture_output=True, text=True,
    ).stdout  # fmt: skip
    return [path for path in listed.splitlines() if path and not path.startswith("build/")]


def private_uses(path: str, text: str) -> list[str]:
    code = COMMENT.sub(" ", text)
    found = []
    for number, line in enumerate(code.splitlines(), 1):
        for pattern, what in PRIVATE:
            for match in re.finditer(pattern, line):
                found.append(f"{path}:{number}: {what}: {match.group(0)}")
    return found


def test_only_the_compat_header_reaches_cpython_private_api():
    sources = project_sources()
    assert set(COMPAT) <= set(sources)
    outside = [
        use
        for path in sources
        if path not in COMPAT
        for use in private_uses(path, (ROOT / path).read_text(encoding="utf-8", errors="replace"))
    ]
    assert outside == [], "name it in native/src/cpython_private.h, with why:\n" + "\n".join(
        outside
    )


def version_hex(version: str) -> int:
    major, minor = (int(part) for part in version.split("."))
    return (major << 24) | (minor << 16)


def test_the_one_version_gate_is_the_declared_python_range():
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["requires-python"]
    bounds = dict(
        re.fullmatch(r"\s*(>=|<)\s*([\d.]+)\s*", part).groups() for part in declared.split(",")
    )
    assert set(bounds) == {">=", "<"}, declared
    header = COMMENT.sub(" ", (ROOT / COMPAT[0]).read_text())
    gates = re.findall(r"#\s*if\b[^\n]*\bPY_VERSION_HEX\b[^\n]*", header)
    assert len(gates) == 1, gates
    wanted = (
        rf"#\s*if\s+PY_VERSION_HEX\s*<\s*0x0*{version_hex(bounds['>=']):X}\s*\|\|\s*"
        rf"PY_VERSION_HEX\s*>=\s*0x0*{version_hex(bounds['<']):X}\s*"
    )
    assert re.fullmatch(wanted, gates[0], re.I), (gates[0], declared)
    assert "#error" in header.split(gates[0], 1)[1].split("#endif", 1)[0]
    assert "PY_VERSION_HEX" not in (ROOT / COMPAT[1]).read_text()


# The shapes the toolkit used before they were gathered into the compat header.
@pytest.mark.parametrize(
    "planted",
    [
        "#include <internal/pycore_dict.h>",
        '#include "/usr/include/python3.12/internal/pycore_frame.h"',
        "#include <python3.12/cpython/code.h>",
        "#define FRAME_HEADER <internal/pycore_frame.h>",
        "#include <pycore_interp.h>",
        "#if __has_include(<internal/pycore_dict.h>)",
        "return _PyObject_LookupAttr(o, n, &r);",
        "return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;",
        "static_assert(PY_VERSION_HEX < 0x030E0000);",
        "return PyThreadState_Get()->exc_info->exc_value;",
        "thread->c_recursion_remaining += 2;",
    ],
)
def test_the_scan_finds_each_kind_of_private_use(planted):
    assert len(private_uses("planted.cpp", f"// a comment naming _Py_X\n{planted}\n")) == 1
    assert private_uses("planted.cpp", f"/* {planted} */\n") == []


# Private symbols a build reaches without naming them: those the public API's macros and inline
# functions expand to, and pybind11's own (a dependency pinned in pyproject.toml).
REACHED_BY_PUBLIC_HEADERS = {
    "_Py_Dealloc", "_Py_NoneStruct", "_Py_TrueStruct", "_Py_FalseStruct",
    "_Py_NotImplementedStruct", "_Py_EllipsisObject", "_PyObject_New", "_PyObject_NewVar",
    "_PyObject_GC_New", "_PyObject_GC_NewVar", "_PyObject_GetDictPtr",
}  # fmt: skip


def listed_names() -> set[str]:
    """The private names the list at the top of the compat header gives, each with why."""
    listing = COMMENT.search((ROOT / COMPAT[0]).read_text(encoding="utf-8")).group(0)
    return set(re.findall(r"\b_P[yY]\w+", listing))


def test_the_compat_header_lists_each_private_name_the_compat_files_use():
    used = {
        name
        for path in COMPAT
        for name in re.findall(r"\b_P[yY]\w+", COMMENT.sub(" ", (ROOT / path).read_text()))
    }
    assert used - listed_names() == set(), "list it, with why, in native/src/cpython_private.h"


def unlisted_private_symbols(path: str) -> set[str]:
    """The private CPython functions and data a built module links to that neither the compat
    header lists nor a public header reaches: a name the text scan cannot see (pasted together
    by a macro, say) still shows here."""
    listed = subprocess.run(
        ["nm", "--dynamic", "--undefined-only", path], check=True, capture_output=True, text=True
    ).stdout
    private = {line.split()[-1] for line in listed.splitlines() if re.match(r"\s*U\s+_P[yY]", line)}
    return private - listed_names() - REACHED_BY_PUBLIC_HEADERS


def module_files() -> list[str]:
    from tide_loom_kernel.main import NATIVE_MODULES

    return [importlib.util.find_spec(name).origin for name in NATIVE_MODULES]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
@pytest.mark.parametrize("path", module_files(), ids=lambda p: Path(p).name.split(".")[0])
def test_a_built_module_links_only_the_listed_private_api(path):
    assert unlisted_private_symbols(path) == set(), "name it in native/src/cpython_private.h"


@pytest.mark.skipif(shutil.which("nm") is None or shutil.which("c++") is None, reason="needs c++")
def test_a_private_name_pasted_by_a_macro_shows_in_the_build(tmp_path):
    planted = textwrap.dedent("""\
        #include <Python.h>
        #define JOIN(a, b) a##b
        extern "C" PyObject* probe(PyObject* d, PyObject* k) {
            return JOIN(_, PyDict_GetItem_KnownHash)(d, k, PyObject_Hash(k));
        }
        """)
    source = tmp_path / "planted.cpp"
    source.write_text(planted)
    built = tmp_path / "planted.so"
    include = sysconfig.get_paths()["include"]
    subprocess.run(
        ["c++", "-shared", "-fPIC", f"-I{include}", "-o", str(built), str(source)], check=True
    )
    assert private_uses("planted.cpp", planted) == []  # out of the text scan's sight
    assert unlisted_private_symbols(str(built)) == {"_PyDict_GetItem_KnownHash"}
