"""The checks CI runs over module code refuse every shape they are there to refuse, however it is
spelled: each case plants one shape in a module source of a scratch repository and runs the
check there, as .ci/run does on a clean clone."""

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PLANTED = "kernel/tide_loom_kernel/planted"


def make_scratch_repo(root: Path) -> Path:
    """A git repository at `root` with the toolkit's headers and one module folder, which it
    returns."""
    shutil.copytree(ROOT / "native" / "include", root / "native" / "include")
    (root / "CMakeLists.txt").write_text(f"loom_module({PLANTED})\n")
    (root / PLANTED).mkdir(parents=True)
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    return root / PLANTED


def run_check(repo: Path, check: str, timeout: float) -> subprocess.CompletedProcess:
    """`scripts/<check>` run in `repo`, as .ci/run runs it."""
    return subprocess.run(
        [sys.executable, str(ROOT / "scripts" / check)],
        cwd=repo,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def scratch_repo(tmp_path):
    """plant(check, code, others) writes the module source of a scratch repository (and other
    files of the module: name to text or bytes) and runs a check there, returning (exit status,
    output)."""
    folder = make_scratch_repo(tmp_path)

    def plant(check, code, others=None):
        prelude = '#include "loom/loom.hpp"\nnamespace py = pybind11;\n'
        for name, text in {"planted.cpp": prelude + code, **(others or {})}.items():
            if isinstance(text, bytes):
                (folder / name).write_bytes(text)
            else:
                (folder / name).write_text(text)
        done = run_check(tmp_path, check, timeout=300)
        return done.returncode, done.stdout + done.stderr

    return plant


IDIOM_EVASIONS = {
    "pybind11 catch": """
        void f(py::object x) {
            try { x(); } catch (pybind11::error_already_set&) { }
        }""",
    "catch over lines": """
        void f(py::object x) {
            try { x(); } catch (
                py::error_already_set& e) { }
        }""",
    "isinstance int": """
        bool f(py::object x) { return py::isinstance<py::int_>(x); }""",
    "Py_IS_TYPE": """
        bool f(py::object x) { return Py_IS_TYPE(x.ptr(), &PyLong_Type); }""",
    "PyObject_TypeCheck": """
        bool f(py::object x) { return PyObject_TypeCheck(x.ptr(), &PyLong_Type); }""",
    "throw pybind11 spelling": """
        void f() { throw pybind11::error_already_set(); }""",
    "throw braces": """
        void f() { throw py::error_already_set{}; }""",
    "Outcome kept unread": """
        void f(loom::Scope g) {
            [[maybe_unused]] auto ignored = loom::try_call([&] { return g["f"](); });
        }""",
    "Outcome of a helper kept unread": """
        loom::Outcome attempt(loom::Scope g);
        void f(loom::Scope g) {
            const loom::Outcome ignored = attempt(g);
        }""",
    "pybind11::arg": """
        void f(py::object x) { x(pybind11::arg("name") = 1); }""",
    "using namespace loom": """
        using namespace loom;
        bool f(py::object x) { return is_unheard_of(x); }""",
    "raw str access": """
        Py_ssize_t f(py::object x) { return PyUnicode_GetLength(x.ptr()); }""",
    "module import": """
        py::object f() { return py::module_::import("os"); }""",
    "unguided name": """
        bool f(py::object x) { return loom::is_unheard_of(x); }""",
    "leading ::": """
        void f(py::object x) {
            try { x(); } catch (const ::pybind11::error_already_set&) { }
        }""",
    "spaces around ::": """
        void f(py::object x) {
            try { x(); } catch (py :: error_already_set&) { }
        }""",
    "unguided name with spaces": """
        bool f(py::object x) { return :: loom :: is_unheard_of(x); }""",
    "namespace alias": """
        namespace pb = pybind11;
        bool f(py::object x) { return pb::isinstance<pb::int_>(x); }""",
    "using-declaration": """
        using pybind11::isinstance;
        bool f(py::object x) { return isinstance<py::int_>(x); }""",
    "using-declaration through py": """
        using py::error_already_set;
        void f(py::object x) {
            try { x(); } catch (error_already_set&) { }
        }""",
    "type alias": """
        using Failure = py::error_already_set;
        void f(py::object x) {
            try { x(); } catch (Failure&) { }
        }""",
    "arg_v": """
        void f(py::object x) { x(py::arg_v("name", 1)); }""",
    "None by pointer": """
        bool f(py::object x) { return x.ptr() != Py_None; }""",
    "Py_IsNone": """
        bool f(py::object x) { return Py_IsNone(x.ptr()); }""",
    "type object compared": """
        bool f(py::object x) { return Py_TYPE(x.ptr()) == &PyLong_Type; }""",
    "PyObject_IsInstance": """
        bool f(py::object x, py::object t) {
            return PyObject_IsInstance(x.ptr(), t.ptr()) == 1;
        }""",
    "task name split": """
        py::object f(py::object loop, py::object c) { return loop.attr("create_" "task")(c); }""",
    "task name split over lines": """
        py::object f(py::object loop, py::object c) {
            return loop.attr("ensure_"
                             "future")(c);
        }""",
    "asyncio.Task": """
        py::object f(loom::Scope g, py::object c) { return g["asyncio"].attr("Task")(c); }""",
    "matches": """
        bool f(py::error_already_set& e) { return e.matches(PyExc_Exception); }""",
    "def on a module": """
        void f(py::module_ mod) { mod.def("g", [] { return 1; }); }""",
    "found flag": """
        bool f(py::object x) {
            bool found = false;
            if (x.is_none()) { found = true; }
            return found;
        }""",
    "getattr through the builtins": """
        py::object f(loom::Scope g, py::object x) { return g["getattr"](x, "n", py::none()); }""",
    "hasattr through the builtins": """
        bool f(loom::Scope g, py::object x) { return loom::truthy(g["hasattr"](x, "n")); }""",
    "pybind11 getattr with a default": """
        py::object f(py::object x) { return py::getattr(x, "n", py::none()); }""",
    "pybind11 hasattr": """
        bool f(py::object x) { return pybind11::hasattr(x, "n"); }""",
    "raw attribute lookup": """
        bool f(py::object x) { return PyObject_HasAttrString(x.ptr(), "n") == 1; }""",
    "AttributeError caught by hand": """
        py::object f(py::object x) {
            loom::Outcome got = loom::try_call([&]() -> py::object { return x.attr("n"); });
            got.reraise_unless(PyExc_AttributeError);
            return got.failed() ? py::object(py::none()) : got.value();
        }""",
    "host extra caught by hand": """
        py::object f(loom::Scope g) {
            loom::Outcome got = loom::try_call([&] { return g.import_from("m", "n"); });
            got.reraise_unless(g["ImportError"]);
            return got.failed() ? py::object(py::none()) : got.value();
        }""",
    "host extra caught by its C name": """
        bool f(loom::Outcome got) { return got.failed_with(PyExc_ModuleNotFoundError); }""",
    "signature read by hand": """
        py::object f(loom::Scope g, py::object fn) {
            return g.import_from("inspect", "signature")(fn).attr("parameters");
        }""",
    "unused auto await": """
        loom::Coro f(loom::Scope g) {
            auto done = co_await loom::call(g["f"]);
            co_return py::none();
        }""",
    "macro naming pybind11": """
        #define PB pybind11
        bool f(py::object x) { return PB::isinstance<PB::int_>(x); }""",
    "macro naming a banned call": """
        #define IS_A py::isinstance
        bool f(py::object x) { return IS_A<py::int_>(x); }""",
    "macro for a broad catch": """
        #define ANY ...
        void f(py::object x) { try { x(); } catch (ANY) { } }""",
    "task name pasted by a macro": """
        #define NAME(a, b) a##b
        py::object f(py::object loop) { return loop.attr(NAME("create_", "task"))(1); }""",
    "task name made by a macro": """
        #define TEXT(x) #x
        py::object f(py::object loop, py::object c) { return loop.attr(TEXT(create_task))(c); }""",
    "macro spelt with a digraph": """
        %:define PB pybind11
        bool f(py::object x) { return PB::isinstance<PB::int_>(x); }""",
    "name split by a line continuation": r"""
        bool f(py::object x) { return py::isin\
        stance<py::int_>(x); }""",
    "catch split by a line continuation": r"""
        void f(py::object x) { try { x(); } catch (.\
        ..) { } }""",
    "code after a raw string read as a comment": """
        void f(py::object x) { const char* s = R"(" //)"; try { x(); } catch (...) { } }""",
    "throw with digraph braces": """
        void f() { throw py::error_already_set<% %>; }""",
    "None test with not_eq": """
        bool f(py::object x) { return x.ptr() not_eq Py_None; }""",
    "None test in parentheses": """
        bool f(py::object x) { return x.ptr() == (Py_None); }""",
    "None test through py::none().ptr()": """
        bool f(py::object x) { return x.ptr() == py::none().ptr(); }""",
    "None test through its struct": """
        bool f(py::object x) { return x.ptr() == &_Py_NoneStruct; }""",
    "None test with is and braces": """
        bool f(py::object x) { return x.is(py::none{}); }""",
    "None test through py::none().is": """
        bool f(py::object x) { return py::none().is(x); }""",
    "typedef of a pybind11 name": """
        typedef py::error_already_set Failure;
        void f(py::object x) { try { x(); } catch (Failure&) { } }""",
    "catch of the base of error_already_set": """
        void f(py::object x) { try { x(); } catch (const std::runtime_error&) { } }""",
    "unused await, braces": """
        loom::Coro f(loom::Scope g) {
            py::object done{co_await loom::call(g["f"])};
            co_return py::none();
        }""",
    "unused await, parentheses": """
        loom::Coro f(loom::Scope g) {
            loom::Local done(co_await loom::call(g["f"]));
            co_return py::none();
        }""",
    "getattr split with a prefix": """
        py::object f(loom::Scope g, py::object x) { return g["get" u8"attr"](x, "n", 1); }""",
    "getattr spelt with an escape": r"""
        py::object f(loom::Scope g, py::object x) { return g["\147etattr"](x, "n", 1); }""",
    "matches through a pointer": """
        bool f(py::error_already_set* e) { return e->matches(PyExc_Exception); }""",
    "found flag of another type": """
        bool f(py::object x) { int found = 0; return found != 0; }""",
    "volatile catch": """
        void f(py::object x) { try { x(); } catch (const volatile py::error_already_set&) { } }""",
    "volatile catch of the base": """
        void f(py::object x) { try { x(); } catch (volatile std::exception&) { } }""",
    "the base by a type alias": """
        using Any = std::exception;
        void f(py::object x) { try { x(); } catch (Any&) { } }""",
    "the base by a using-declaration": """
        using std::exception;
        void f(py::object x) { try { x(); } catch (exception&) { } }""",
    "std by another name": """
        namespace s = std;
        void f(py::object x) { try { x(); } catch (s::exception&) { } }""",
    "a branch the checks' compiler skips": """
        loom::Coro f(loom::Scope g) {
        #ifndef __clang__
            py::object x = g["x"];
        #else
            loom::Local x = g["x"];
        #endif
            co_await loom::call(g["f"]);
            co_return x;
        }""",
    "a branch only the optimised build compiles": """
        loom::Coro f(loom::Scope g) {
        #ifdef NDEBUG
            py::object x = g["x"];
        #else
            loom::Local x = g["x"];
        #endif
            co_await loom::call(g["f"]);
            co_return x;
        }""",
    "include of a file that is no header": """
        #include "steps.inc"
        """,
    "broad catch through a template parameter": """
        template <class E = std::exception>
        void f(py::object x) { try { x(); } catch (E&) { } }
        void g(py::object x) { f(x); }""",
    "broad catch through a deduced type": """
        template <class E>
        void f(py::object x, const E&) { try { x(); } catch (const E&) { } }
        void g(py::object x) { f(x, std::runtime_error("")); }""",
    "Outcome dropped by a cast": """
        void f(py::object x) { (void)loom::try_call([&] { x(); }); }""",
    "Outcome dropped by std::ignore": """
        void f(py::object x) { std::ignore = loom::try_call([&] { x(); }); }""",
    "awaited Outcome dropped unread": """
        loom::Coro f(py::object x) {
            co_await loom::try_await(x);
            co_return py::none();
        }""",
    "Outcome overwritten unread": """
        void f(py::object a, py::object b) {
            loom::Outcome got = loom::try_call([&] { a(); });
            got = loom::try_call([&] { b(); });
            got.drop("calling b");
        }""",
    "Outcome written in a block, then overwritten unread": """
        void f(py::object a, py::object b, bool twice) {
            loom::Outcome got;
            if (twice) {
                got = loom::try_call([&] { a(); });
            }
            got = loom::try_call([&] { b(); });
            got.drop("calling b");
        }""",
    "awaited Outcome overwritten unread": """
        loom::Coro f(py::object a, py::object b) {
            auto got = co_await loom::try_await(a);
            got = co_await loom::try_await(b);
            co_return got.value();
        }""",
    "Outcomes pushed into a container nothing reads": """
        std::size_t f(py::list steps) {
            std::vector<loom::Outcome> tried;
            for (std::size_t i = 0; i < py::len(steps); ++i) {
                tried.push_back(loom::try_call([&] { steps[i](); }));
            }
            return tried.size();
        }""",
    "pybind11 type named by decltype": """
        using Obj = decltype(py::none());
        bool f(py::object x) { return x.is(Obj()); }""",
}


@pytest.mark.parametrize("code", IDIOM_EVASIONS.values(), ids=IDIOM_EVASIONS.keys())
def test_check_idioms_refuses(scratch_repo, code):
    status, output = scratch_repo("check-idioms", textwrap.dedent(code))
    assert status == 1 and f"{PLANTED}/planted.cpp:" in output, output


def test_check_idioms_passes_the_guides_spellings(scratch_repo):
    code = """
        using namespace pybind11::literals;
        bool f(loom::Scope g, py::object x) {
            loom::Outcome got = loom::try_call([&] { return x(); });
            py::object found = g.attr(x, "found");
            return !got.failed() && loom::is_int(x) && !loom::is_bool(x)
                && loom::text_length(g.attr(x, "n")) > 0
                && !found.is_none() && loom::truthy(py::str("a " "joined" " text"))
                && !g.attr_or(x, "close", py::none()).is_none()
                && !g.host_extra("m", "n").is_none() && g.takes_keyword(x, "doing");
        }
        loom::Coro h(loom::Scope g) {
            auto done = co_await loom::call(g["f"], "key"_a = 1);
            loom::try_call([&] { g["f"](); }).drop("calling %s", g.name("f"));
            loom::Outcome awaited =
                co_await loom::try_await([&] { return loom::call(g["f"]); });
            (co_await loom::try_await(done)).drop("awaiting %s", done);
            co_return awaited.value();
        }"""
    assert scratch_repo("check-idioms", textwrap.dedent(code)) == (0, "")


# Outcomes read on each path, however they are written and kept.
OUTCOMES_READ = {
    "written on either branch, then read": """
        void f(py::object a, py::object b, bool first) {
            loom::Outcome got;
            if (first) {
                got = loom::try_call([&] { a(); });
            } else {
                got = loom::try_call([&] { b(); });
            }
            got.drop("calling one");
        }""",
    "read, then written again": """
        void f(py::object a, py::object b) {
            loom::Outcome got = loom::try_call([&] { a(); });
            if (got.failed()) {
                got = loom::try_call([&] { b(); });
            }
            got.drop("calling b");
        }""",
    "written in a loop, read after it": """
        loom::Coro f(py::list steps) {
            loom::Outcome got;
            for (std::size_t i = 0; i < py::len(steps); ++i) {
                loom::Local step = steps[i];
                got = co_await loom::try_await(step);
            }
            co_return got.value();
        }""",
    "kept in a container that is read": """
        void f(py::object a, py::object b) {
            std::vector<loom::Outcome> tried;
            tried.push_back(loom::try_call([&] { a(); }));
            tried.push_back(loom::try_call([&] { b(); }));
            for (const loom::Outcome& each : tried) {
                each.drop("calling");
            }
        }""",
}


@pytest.mark.parametrize("code", OUTCOMES_READ.values(), ids=OUTCOMES_READ.keys())
def test_check_idioms_passes_outcomes_read_on_each_path(scratch_repo, code):
    assert scratch_repo("check-idioms", textwrap.dedent(code)) == (0, "")


def test_module_code_outside_cpp_and_hpp_is_refused(scratch_repo):
    helpers = """
        #pragma once
        inline loom::Coro from_h(loom::Scope g) {
            py::object x = g["x"];
            co_await loom::call(g["f"]);
            co_return x;
        }"""
    others = {"helpers.h": '#include "loom/loom.hpp"\n' + textwrap.dedent(helpers)}
    for check in ("check-idioms", "check-coroutine-locals"):
        status, output = scratch_repo(check, '#include "helpers.h"\n', others)
        assert status == 1 and f"{PLANTED}/helpers.h:" in output, (check, output)


# Files the compiler builds that the check could not read once: each is a finding of its own,
# and the other files' findings still show.
IDIOM_ODD_FILES = {
    "escape outside the codespace": b'const char* s = "\\U0011FFFF\\xFFFFFFFFF";\n',
    "comment in Latin-1": "// caf\u00e9\n".encode("latin-1"),
}


@pytest.mark.parametrize("odd", IDIOM_ODD_FILES.values(), ids=IDIOM_ODD_FILES.keys())
def test_check_idioms_reports_what_it_cannot_read_and_goes_on(scratch_repo, odd):
    refused = textwrap.dedent("""
        void f(py::object x) {
            try { x(); } catch (...) { }
        }""")
    status, output = scratch_repo("check-idioms", refused, {"odd.cpp": odd})
    assert status == 1 and "Traceback" not in output, output
    assert f"{PLANTED}/planted.cpp:5: a broad catch" in output, output


# Code a reader sees as text: in a message, a comment or a raw string, never read as code.
IDIOM_LOOKALIKES = {
    "code in a message": """
        py::object f(loom::Scope g) {
            return g["ValueError"]("catch (...) or py::isinstance<int>(x) != Py_None");
        }""",
    "code in comments": """
        // catch (...) { } py::isinstance<py::int_>(x) "getattr"
        /* throw py::error_already_set(); #define X */
        bool f(py::object x) { return loom::is_int(x); }""",
    "raw string with quotes and slashes": """
        const char* k = R"x(a "quoted" // text)x";
        bool f(py::object x) { return loom::is_int(x); }""",
    "code in a raw string": """
        const char* k = R"(catch (...) py::isinstance<x>
        #define Y)";
        bool f(py::object x) { return loom::is_int(x); }""",
    "quote in a character": """
        char q = '"'; bool f(py::object x) { return loom::is_int(x); } char r = '"';""",
}


@pytest.mark.parametrize("code", IDIOM_LOOKALIKES.values(), ids=IDIOM_LOOKALIKES.keys())
def test_check_idioms_reads_text_as_text(scratch_repo, code):
    assert scratch_repo("check-idioms", textwrap.dedent(code)) == (0, "")


def kept_across_an_await(declaration: str, kept: str) -> str:
    """A coroutine that declares a local, awaits a call, then returns `kept` from the local."""
    return f"""
        loom::Coro f(loom::Scope g) {{
            {declaration}
            co_await loom::call(g["f"]);
            co_return {kept};
        }}"""


# One module source per shape, each a coroutine or generator keeping a Python reference across
# a suspension where the garbage collector cannot see it.
HIDDEN_ACROSS_SUSPENSION = {
    "auto": kept_across_an_await('auto x = g["x"];', "x"),
    "bindings of a plain array": """
        std::array<py::object, 2> pair(py::handle);
        loom::Coro f(loom::Scope g, py::object p) {
            auto [a, b] = pair(p);
            co_await loom::call(g["f"]);
            co_return a;
        }""",
    "py::function": kept_across_an_await('py::function fn = g["f"];', "fn"),
    "py::str": kept_across_an_await('py::str text("x");', "text"),
    "pybind11::object": kept_across_an_await('pybind11::object x = g["x"];', "x"),
    "range-for over a list": """
        loom::Coro f(loom::Scope g, py::list items) {
            for (py::handle item : items) {
                co_await loom::call(g["f"], item);
            }
            co_return py::none();
        }""",
    "range-for over a dict's items, bound": """
        loom::Coro f(loom::Scope g, py::dict d) {
            for (auto [key, value] : d) {
                co_await loom::call(g["f"], key, value);
            }
            co_return py::none();
        }""",
    "range-for over a Local list": """
        loom::Coro f(loom::Scope g, py::object x) {
            loom::Local<py::list> items = loom::to_list(x);
            for (auto item : items) {
                loom::Local kept = py::reinterpret_borrow<py::object>(item);
                co_await loom::call(g["f"], kept);
            }
            co_return py::none();
        }""",
    "range-for over a temporary list": """
        loom::Coro f(loom::Scope g, py::object x) {
            for (auto item : loom::to_list(x)) {
                co_await loom::call(g["f"]);
            }
            co_return py::none();
        }""",
    "range-for over a temporary vector": """
        std::vector<py::object> pair(py::handle);
        loom::Coro f(loom::Scope g, py::object x) {
            for (std::size_t n = 0; auto& item : pair(x)) {
                co_await loom::call(g["f"], n++);
            }
            co_return py::none();
        }""",
    "borrowed handle": kept_across_an_await('py::handle h = g["x"].ptr();', "h"),
    "reference parameter": """
        loom::Coro f(loom::Scope g, py::object& x) {
            co_await loom::call(g["f"]);
            co_return x;
        }""",
    "const reference to a temporary": kept_across_an_await('const py::object& x = g["x"];', "x"),
    "auto&& to a temporary": kept_across_an_await('auto&& x = loom::to_list(g["x"]);', "x"),
    "base class holding a py::object": """
        struct Base { py::object value; };
        struct Held : Base {};
        loom::Gen f(loom::Scope g) {
            Held held;
            held.value = g["x"];
            co_yield py::none();
            held.value = py::none();
        }""",
    "std::function holding a copy": """
        std::function<py::object()> reader(py::object x);
        loom::Coro f(loom::Scope g, py::object x) {
            std::function<py::object()> read = reader(x);
            co_await loom::call(g["f"]);
            co_return read();
        }""",
    "std::any": """
        loom::Coro f(loom::Scope g) {
            std::any kept = py::object(g["x"]);
            co_await loom::call(g["f"]);
            co_return py::none();
        }""",
    "awaitable kept for a later await": """
        loom::Coro f(loom::Scope g, py::object x) {
            auto pending = loom::call_method(x, "m");
            co_await loom::call(g["f"]);
            py::object r = co_await std::move(pending);
            co_return r;
        }""",
    "[=] lambda copying a py::object": """
        loom::Coro f(loom::Scope g, py::object x) {
            auto ready = [=] { return loom::truthy(x); };
            co_await loom::call(g["f"]);
            co_return py::bool_(ready());
        }""",
    "co_await inside a macro": """
        #define AWAIT_CALL(fn) co_await loom::call(fn)
        loom::Coro f(loom::Scope g) {
            loom::Local x = g["x"];
            AWAIT_CALL(g["f"]);
            co_return x;
        }""",
    "template parameter's type": """
        template <class T>
        loom::Coro f(loom::Scope g, py::object x) {
            T kept = x.cast<T>();
            co_await loom::call(g["f"]);
            co_return kept;
        }""",
    "function-try-block": """
        loom::Coro f(loom::Scope g) try {
            py::object x = g["x"];
            co_await loom::call(g["f"]);
            co_return x;
        } catch (py::error_already_set&) {
            throw;
        }""",
    "in a header": """
        inline loom::Coro f(loom::Scope g) {
            py::object x = g["x"];
            co_await loom::call(g["f"]);
            co_return x;
        }""",
    "range-for over an iterable": """
        loom::Coro f(loom::Scope g, py::object items) {
            for (py::handle item : items) {
                co_await loom::call(g["f"], item);
            }
            co_return py::none();
        }""",
    "vector": kept_across_an_await('std::vector<py::object> kept{g["x"]};', "kept[0]"),
    "init-capture": """
        loom::Coro f(loom::Scope g, py::object fut) {
            auto body = [f2 = fut](py::object) -> loom::Coro { co_return f2; };
            py::object r = co_await loom::async_with(g["cm"], body);
            co_return r;
        }""",
    "using Coro": """
        using loom::Coro;
        Coro f(loom::Scope g) {
            py::object x = g["x"];
            co_await loom::call(g["f"]);
            co_return x;
        }""",
    "generator": """
        loom::Gen f(loom::Scope g) {
            py::object x = g["x"];
            co_yield py::none();
            x = py::none();
        }""",
    "struct member across co_yield": """
        struct Held { py::object value; };
        loom::Gen f(loom::Scope g) {
            Held held{g["x"]};
            co_yield py::none();
            held.value = py::none();
        }""",
    "temporary module kept by an attribute": """
        loom::Coro f(loom::Scope g) {
            co_await loom::call(g["asyncio"].attr("sleep"), 0);
            co_return py::none();
        }""",
    "temporary accessor cache": """
        loom::Coro step(loom::Scope g, py::object x);
        loom::Coro f(loom::Scope g, py::object self) {
            py::object r = co_await step(g, self.attr("a").attr("b"));
            co_return r;
        }""",
    "await of a bound method call": """
        loom::Coro f(loom::Scope g, py::object self) {
            py::object r = co_await self.attr("m")(1);
            co_return r;
        }""",
    "const parameter": """
        loom::Coro f(loom::Scope g, const py::object x) {
            co_await loom::call(g["f"]);
            co_return x;
        }""",
    "raw PyObject* borrowed": kept_across_an_await(
        'PyObject* p = g["x"].ptr();', "py::reinterpret_borrow<py::object>(p)"
    ),
    "raw PyObject* owned": kept_across_an_await(
        'PyObject* p = py::object(g["x"]).release().ptr();', "py::reinterpret_steal<py::object>(p)"
    ),
    "raw PyObject* across co_yield": """
        loom::Gen f(loom::Scope g) {
            PyObject* p = g["x"].ptr();
            co_yield py::none();
            co_yield py::reinterpret_borrow<py::object>(p);
        }""",
    "pointer to a struct holding one": """
        struct Held { py::object value; };
        Held* find(py::handle);
        loom::Coro f(loom::Scope g, py::object key) {
            Held* held = find(key);
            co_await loom::call(g["f"]);
            co_return held->value;
        }""",
    "tuple of references": """
        loom::Coro f(loom::Scope g) {
            std::tuple<const py::object&> t{py::object(g["x"])};
            co_await loom::call(g["f"]);
            co_return std::get<0>(t);
        }""",
    "member coroutine": """
        struct Runner {
            py::object target;
            loom::Coro run(loom::Scope g) {
                co_await loom::call(g["f"]);
                co_return target;
            }
        };""",
    "lambda coroutine capturing by copy, returned": """
        loom::Coro make(loom::Scope g, int n) {
            return [n, g]() -> loom::Coro {
                co_await loom::call(g["f"]);
                co_return py::int_(n);
            }();
        }""",
    "lambda coroutine capturing by reference, spawned": """
        py::object f(loom::Scope g, py::object x) {
            return loom::spawn(g, [&]() -> loom::Coro {
                co_await loom::call(g["f"]);
                co_return x;
            }(), "_f");
        }""",
    "named lambda coroutine called and spawned": """
        loom::Coro f(loom::Scope g, py::object cm, py::object x) {
            auto run = [&](py::object) -> loom::Coro {
                co_await loom::call(g["f"]);
                co_return x;
            };
            loom::spawn(g, run(x), "_run");
            py::object r = co_await loom::async_with(cm, run);
            co_return r;
        }""",
    "State member other than a Ref": """
        struct Start : loom::State {
            using State::State;
            loom::Ref self;
            std::vector<py::object> pending;
        };""",
    "characters of a str kept": """
        loom::Coro f(loom::Scope g, py::object holder) {
            loom::Chars text = loom::chars(g.attr(holder, "name"));
            co_await loom::call(g["f"]);
            co_return py::int_(text.size());
        }""",
    "switch with an init-statement": """
        loom::Coro f(loom::Scope g) {
            switch (py::object it = g["x"]; 1) {
                case 1: co_await loom::call(g["f"]);
            }
            co_return py::none();
        }""",
    # A Local registers with the frame running where it is made: a copy handed to another
    # coroutine or kept by a lambda stays with the frame that made it, which may clear it.
    "struct holding a Local taken by value": """
        struct Held { loom::Local<> value; };
        loom::Coro f(loom::Scope g, Held held) {
            co_await loom::call(g["f"]);
            co_return held.value;
        }""",
    "struct holding a Local through its base, by reference": """
        struct Base { loom::Local<> value; };
        struct Held : Base {};
        loom::Coro f(loom::Scope g, const Held& held) {
            co_await loom::call(g["f"]);
            co_return held.value;
        }""",
    "struct holding a Local through a pointer": """
        struct Held { loom::Local<> value; };
        using Pointer = Held*;
        loom::Coro f(loom::Scope g, Pointer held) {
            co_await loom::call(g["f"]);
            co_return held->value;
        }""",
    "structs holding a Local through an array of pointers": """
        struct Held { loom::Local<> value; };
        loom::Coro f(loom::Scope g, std::array<Held*, 1> held) {
            co_await loom::call(g["f"]);
            co_return held[0]->value;
        }""",
    "State member pointing to a struct holding a Local": """
        struct Held { loom::Local<> value; };
        struct Start : loom::State {
            using State::State;
            Held* held = nullptr;
        };""",
    "Local copied into a lambda handed away": """
        std::function<py::object()> f(py::object x) {
            loom::Local kept = x;
            return [kept] { return py::object(kept); };
        }""",
    "struct holding a Local copied into a lambda": """
        struct Held { loom::Local<> value; };
        std::function<py::object()> f(py::object x) {
            Held held{x};
            return [=] { return py::object(held.value); };
        }""",
    "State member that is a Local": """
        struct Start : loom::State {
            using State::State;
            loom::Local<> pending;
        };""",
    # Destroyed after the interpreter has ended.
    "static py::object": """
        py::object f(loom::Scope g) {
            static py::object cached = g["x"];
            return cached;
        }""",
    "thread_local Local": """
        py::object f(loom::Scope g) {
            thread_local loom::Local<> cached;
            cached = g["x"];
            return cached;
        }""",
    "namespace-scope py::object": """
        namespace {
        py::object cached;
        }
        py::object f() { return cached; }""",
    "static member py::str": """
        struct Names { static inline py::str kind{}; };
        py::object f() { return Names::kind; }""",
    "static std::function": """
        py::object f(py::object x) {
            static std::function<py::object()> kept = [x] { return x; };
            return kept();
        }""",
    "namespace-scope unique_ptr to a polymorphic base, in a struct": """
        struct Base { virtual ~Base() = default; };
        struct Holder { std::unique_ptr<Base> held; };
        Holder kept;
        bool f() { return kept.held != nullptr; }""",
    # Type-erased holders.
    "void* owning a new py::object": """
        loom::Coro f(loom::Scope g) {
            void* kept = new py::object(g["x"]);
            co_await loom::call(g["f"]);
            py::object* x = static_cast<py::object*>(kept);
            py::object r = *x;
            delete x;
            co_return r;
        }""",
    "unique_ptr to a polymorphic base": """
        struct Base { virtual ~Base() = default; };
        struct Holder : Base { py::object value; };
        std::unique_ptr<Base> hold(py::object x);
        loom::Coro f(loom::Scope g) {
            std::unique_ptr<Base> kept = hold(g["x"]);
            co_await loom::call(g["f"]);
            co_return static_cast<Holder&>(*kept).value;
        }""",
    # A borrowed handle set from what nothing named owns: gone as the statement ends.
    "handle of a property read": """
        py::object f(py::object holder) {
            py::handle h = holder.attr("value");
            return py::reinterpret_borrow<py::object>(h);
        }""",
    "PyObject* of a module-level name read": """
        py::object f(loom::Scope g) {
            PyObject* p = g["x"].ptr();
            return py::reinterpret_borrow<py::object>(p);
        }""",
    "handle of a call's result": """
        py::object f(py::object x) {
            py::handle text = loom::to_str(x);
            return py::reinterpret_borrow<py::object>(text);
        }""",
    "handle assigned a temporary": """
        py::object f(loom::Scope g) {
            py::handle h;
            h = g["x"];
            return py::reinterpret_borrow<py::object>(h);
        }""",
    "PyObject* assigned a temporary": """
        py::object f(loom::Scope g) {
            PyObject* p = nullptr;
            p = g["x"].ptr();
            return py::reinterpret_borrow<py::object>(p);
        }""",
    # A borrowed handle in static storage names another object once its own is freed.
    "static handle": """
        py::object f(py::object v) {
            static py::handle cached = v;
            return py::reinterpret_borrow<py::object>(cached);
        }""",
    "static vector of handles": """
        std::size_t f(py::object v) {
            static std::vector<py::handle> seen;
            seen.push_back(v);
            return seen.size();
        }""",
    "namespace-scope PyObject*": """
        PyObject* last = nullptr;
        void f(py::object v) { last = v.ptr(); }""",
    "static struct holding a handle": """
        struct Cache { py::handle held; };
        py::object f(py::object v) {
            static Cache cache{v};
            return py::reinterpret_borrow<py::object>(cache.held);
        }""",
    # A by-reference capture kept after the function returns names its gone variable.
    "Local captured by reference into a returned std::function": """
        std::function<py::object()> f(py::object x) {
            loom::Local kept = x;
            return [&kept] { return py::object(kept); };
        }""",
    "lambda capturing all by reference, returned through a variable": """
        std::function<py::object()> f(py::object x) {
            py::object kept = x;
            auto read = [&] { return kept; };
            return read;
        }""",
    # An exception_ptr holding a Python error is type-erased: what it holds is out of sight.
    "exception_ptr across a suspension": """
        loom::Coro f(loom::Scope g) {
            std::exception_ptr saved = std::current_exception();
            co_await loom::call(g["f"]);
            co_return py::bool_(static_cast<bool>(saved));
        }""",
    "static exception_ptr": """
        bool f() {
            static std::exception_ptr last = std::current_exception();
            return static_cast<bool>(last);
        }""",
    "first parameter a reference to a struct": """
        struct Options { std::string name; };
        loom::Coro f(const Options& options, loom::Scope g) {
            co_await loom::call(g["f"]);
            co_return py::str(options.name);
        }""",
    "text view parameter": """
        loom::Coro f(loom::Scope g, std::string_view name) {
            co_await loom::call(g["f"]);
            co_return py::str(std::string(name));
        }""",
    # A parameter that does not own what it holds: the body may run after what it names is gone.
    "pointer to text parameter": """
        loom::Coro f(loom::Scope g, const char* name) {
            co_await loom::call(g["f"]);
            co_return py::str(name);
        }""",
    "pointer to a struct parameter, in a coroutine that never suspends": """
        struct Options { std::string name; };
        loom::Coro f(Options* options) { co_return py::str(options->name); }""",
    "struct parameter holding a text view": """
        struct Options { int n; std::string_view name; };
        loom::Coro f(loom::Scope g, Options options) {
            co_await loom::call(g["f"]);
            co_return py::str(std::string(options.name));
        }""",
    "struct parameter holding text by reference": """
        struct Options { const std::string& name; };
        loom::Gen f(Options options) { co_yield py::str(options.name); }""",
    "struct parameter holding a span": """
        #include <span>
        struct Sizes { std::span<const int> all; };
        loom::Coro f(loom::Scope g, Sizes sizes) {
            co_await loom::call(g["f"]);
            co_return py::int_(sizes.all.size());
        }""",
    "struct parameter nesting a raw pointer": """
        struct Inner { std::string text; const char* name; };
        struct Options { Inner inner; int n; };
        loom::Coro f(loom::Scope g, Options options) {
            co_await loom::call(g["f"]);
            co_return py::str(options.inner.name);
        }""",
    "struct parameter holding a reference, with an assignment of its own": """
        struct Options {
            const std::string& name;
            Options& operator=(const Options&) { return *this; }
        };
        loom::Coro f(loom::Scope g, Options options) {
            co_await loom::call(g["f"]);
            co_return py::str(options.name);
        }""",
    "integer holding a released reference": """
        loom::Coro f(loom::Scope g) {
            std::uintptr_t kept = reinterpret_cast<std::uintptr_t>(
                py::object(g["x"]).release().ptr());
            co_await loom::call(g["f"]);
            co_return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(kept));
        }""",
}
# Borrowed values that outlive what owns them, in any function of module code, each with a piece
# of what the check says of it. Compiled, each reads freed memory once its owner lets go.
OUTLIVED_OWNERS = {
    "handle of its own py::object returned": (
        """
        py::handle f(loom::Scope g) {
            py::object x = g["x"];
            return x;
        }""",
        "returns a py::handle that borrows from what ends with the function",
    ),
    "PyObject* of its own object returned": (
        """
        PyObject* f(loom::Scope g) {
            py::object x = g["x"];
            return x.ptr();
        }""",
        "returns a PyObject * that borrows",
    ),
    "handle variable of its own py::object returned": (
        """
        py::handle f(const py::object& x) {
            py::object y = x.attr("y");
            py::handle h = x;
            h = y;
            return h;
        }""",
        "returns a py::handle that borrows",
    ),
    "handle of a by-value parameter returned": (
        """
        py::handle f(py::object x) { return x; }""",
        "returns a py::handle that borrows",
    ),
    "handle of an attribute returned": (
        """
        py::handle f(const py::object& x) { return x.attr("y"); }""",
        "returns a py::handle that borrows",
    ),
    "lambda returning the handle of its own object": (
        """
        py::object f(const py::object& x) {
            auto get = [&x]() -> py::handle {
                py::object y = x.attr("y");
                return y;
            };
            return py::reinterpret_borrow<py::object>(get());
        }""",
        "returns a py::handle that borrows",
    ),
    "handle read after its owner's block": (
        """
        py::object f(py::object x) {
            py::handle h;
            {
                py::object y = x.attr("y");
                h = y;
            }
            return py::reinterpret_borrow<py::object>(h);
        }""",
        "`h` (py::handle) is read after the block of its owner `y` ended",
    ),
    "PyObject* read after its owner's if-block": (
        """
        py::object f(py::object x) {
            PyObject* p = nullptr;
            if (x) {
                py::object y = x.attr("y");
                p = y.ptr();
            }
            return py::reinterpret_borrow<py::object>(p);
        }""",
        "`p` (PyObject *) is read after the block of its owner `y` ended",
    ),
    "handle read after its owner is assigned again": (
        """
        py::object f(py::object x) {
            py::object y = x.attr("a");
            py::handle h = y;
            y = x.attr("b");
            return py::reinterpret_borrow<py::object>(h);
        }""",
        "`h` (py::handle) is read after its owner `y` was assigned again",
    ),
    "attribute pushed into a vector of handles": (
        """
        std::vector<py::handle> f(py::object x) {
            std::vector<py::handle> kept;
            kept.push_back(x.attr("y"));
            return kept;
        }""",
        "put into std::vector<py::handle>",
    ),
    "call result emplaced into a vector of handles": (
        """
        std::size_t f(py::object x, std::vector<py::handle>& kept) {
            kept.emplace_back(x.attr("make")());
            return kept.size();
        }""",
        "put into std::vector<py::handle>",
    ),
    "attribute emplaced into a map of handles": (
        """
        std::size_t f(py::object x, std::map<int, py::handle>& kept) {
            kept.emplace(1, x.attr("y"));
            return kept.size();
        }""",
        "put into std::map<int, py::handle>",
    ),
    "vector of handles brace-initialised from attributes": (
        """
        std::size_t f(py::object x) {
            std::vector<py::handle> kept{x.attr("a"), x.attr("b")};
            return kept.size();
        }""",
        "kept as pybind11::handle in a braced initialiser",
    ),
    "struct field brace-initialised from an attribute": (
        """
        struct Pair { py::handle first; int n; };
        py::object f(py::object x) {
            Pair pair{x.attr("y"), 1};
            return py::reinterpret_borrow<py::object>(pair.first);
        }""",
        "kept as py::handle in a braced initialiser",
    ),
    "struct field designated from an attribute": (
        """
        struct Pair { py::handle first; int n; };
        py::object f(py::object x) {
            Pair pair{.first = x.attr("y"), .n = 1};
            return py::reinterpret_borrow<py::object>(pair.first);
        }""",
        "kept as py::handle in a braced initialiser",
    ),
    "member initialiser from an attribute": (
        """
        struct Holder {
            py::handle held;
            explicit Holder(const py::object& o) : held(o.attr("x")) {}
        };""",
        "member `held` (py::handle) is set from what ends with the constructor",
    ),
    "member initialiser from a by-value parameter": (
        """
        struct Holder {
            py::handle held;
            explicit Holder(py::object o) : held{o} {}
        };""",
        "member `held` (py::handle) is set from what ends with the constructor",
    ),
    "by-reference capture stored in a member": (
        """
        struct Callbacks { std::function<long()> done; };
        void f(Callbacks& callbacks, py::object x) {
            py::object y = x.attr("y");
            callbacks.done = [&y] { return y.ref_count(); };
        }""",
        "a lambda stored where it outlives the function captures `y` by reference",
    ),
    "by-reference lambda in a variable stored in a member": (
        """
        struct Callbacks { std::function<long()> done; };
        void f(Callbacks& callbacks, py::object x) {
            auto count = [&] { return x.ref_count(); };
            callbacks.done = count;
        }""",
        "a lambda stored where it outlives the function captures `x` by reference",
    ),
    "by-reference capture pushed into a container": (
        """
        void f(std::vector<std::function<long()>>& later, py::object x) {
            later.push_back([&x] { return x.ref_count(); });
        }""",
        "a lambda stored in a container that outlives the function captures `x`",
    ),
    "init-capture by reference handed to py::cpp_function": (
        """
        void f(py::object x) {
            py::object y = x.attr("y");
            x.attr("later")(py::cpp_function([&r = y] { return r; }));
        }""",
        "a lambda handed to py::cpp_function captures `y` by reference",
    ),
    "by-reference lambda handed to a Python call": (
        """
        void f(loom::Scope g, py::object x) {
            g["loop"].attr("call_soon")([&x] { x.attr("done")(); });
        }""",
        "a lambda handed to Python captures `x` by reference",
    ),
    "by-reference lambda handed to call_soon": (
        """
        void call_soon(std::function<void()> callback);
        void f(py::object x) {
            call_soon([&] { x.attr("done")(); });
        }""",
        "a lambda handed to call_soon captures `x` by reference",
    ),
    "optional handle of its own py::object returned": (
        """
        std::optional<py::handle> f(loom::Scope g) {
            py::object x = g["x"];
            return x;
        }""",
        "returns a std::optional<py::handle> that borrows",
    ),
    "pair holding the handle of an attribute returned": (
        """
        std::pair<py::handle, int> f(const py::object& x) { return {x.attr("y"), 1}; }""",
        "returns a std::pair<py::handle, int> that borrows",
    ),
    "tuple of handles of by-value parameters returned": (
        """
        std::tuple<py::handle, PyObject*> f(py::object a, py::object b) {
            return std::make_tuple(py::handle(a), b.ptr());
        }""",
        "returns a std::tuple<",
    ),
    "struct holding the handle of its own object returned": (
        """
        struct View { py::handle item; long n; };
        View f(py::object x) {
            py::object item = x.attr("item");
            return View{item, 1};
        }""",
        "returns a View that borrows",
    ),
    "vector of handles of its own object returned": (
        """
        std::vector<py::handle> f(py::object x) {
            std::vector<py::handle> kept;
            py::object made = x.attr("make")();
            kept.push_back(made);
            return kept;
        }""",
        "returns a std::vector<py::handle> that borrows",
    ),
    "handles of a loop's own objects kept in a vector declared before it": (
        """
        py::object f(py::object x) {
            std::vector<py::handle> kept;
            for (int i = 0; i < 3; ++i) {
                py::object made = x.attr("make")(i);
                kept.push_back(made);
            }
            return py::reinterpret_borrow<py::object>(kept[0]);
        }""",
        "kept in `kept` borrows from `made`, which ends before it",
    ),
    "optional handle set in an inner block": (
        """
        py::object f(py::object x) {
            std::optional<py::handle> kept;
            {
                py::object y = x.attr("y");
                kept = y;
            }
            return py::reinterpret_borrow<py::object>(*kept);
        }""",
        "kept in `kept` borrows from `y`, which ends before it",
    ),
    "handle of its own object assigned to a member of a reference parameter": (
        """
        struct Box { py::handle held; };
        void f(Box& box, py::object x) {
            py::object y = x.attr("y");
            box.held = y;
        }""",
        "borrows from `y`, which ends before it",
    ),
    "handle of a by-value parameter kept in a member by a method": (
        """
        struct Cache {
            py::handle last;
            void remember(py::object x) { last = x; }
        };""",
        "borrows from `x`, which ends before it",
    ),
    "handle of its own object set as an element of a map the caller holds": (
        """
        std::size_t f(py::object x, std::map<int, py::handle>& kept) {
            py::object y = x.attr("y");
            kept[1] = y;
            return kept.size();
        }""",
        "borrows from `y`, which ends before it",
    ),
    "handle read in the iteration after its owner's": (
        """
        py::list f(py::object x) {
            py::list out;
            py::handle previous;
            for (int i = 0; i < 3; ++i) {
                if (previous) {
                    out.append(previous);
                }
                py::object made = x.attr("make")(i);
                previous = made;
            }
            return out;
        }""",
        "is read in a later iteration of its loop, after the block of its owner `made` ended",
    ),
    "by-reference lambda moved into a member": (
        """
        struct Callbacks { std::function<long()> done; };
        void f(Callbacks& callbacks, py::object x) {
            auto count = [&x] { return x.ref_count(); };
            callbacks.done = std::move(count);
        }""",
        "a lambda stored where it outlives the function captures `x` by reference",
    ),
    "by-reference lambda moved into a container": (
        """
        void f(std::vector<std::function<long()>>& later, py::object x) {
            auto count = [&] { return x.ref_count(); };
            later.push_back(std::move(count));
        }""",
        "a lambda stored in a container that outlives the function captures `x`",
    ),
    "by-reference lambda handed to a function of module code": (
        """
        void later(std::function<void()> callback);
        void f(py::object x) {
            later([&x] { x.attr("done")(); });
        }""",
        "a lambda handed to later (not known to run it before returning) captures `x`",
    ),
    "by-reference lambda handed to a thread": (
        """
        void f(py::object x) {
            std::thread worker([&x] { x.ref_count(); });
            worker.detach();
        }""",
        "a lambda handed to std::thread captures `x` by reference",
    ),
    "by-reference lambda handed to a helper that keeps it": (
        """
        struct Later { std::vector<std::function<void()>> steps; };
        template <class Step>
        void keep(Later& later, Step step) {
            later.steps.push_back(std::move(step));
        }
        void f(Later& later, py::object x) {
            keep(later, [&x] { x.attr("done")(); });
        }""",
        "a lambda handed to keep (not known to run it before returning) captures `x`",
    ),
}
HEADER_SHAPES = {"in a header"}
UNOWNED_PARAMETERS = [
    "pointer to text parameter",
    "pointer to a struct parameter, in a coroutine that never suspends",
    "struct parameter holding a text view",
    "struct parameter holding text by reference",
    "struct parameter holding a span",
    "struct parameter nesting a raw pointer",
    "struct parameter holding a reference, with an assignment of its own",  # read by the check
]
REFUSED_BY_THE_COMPILER = {"reference parameter", "await of a bound method call",
                           "text view parameter",
                           "struct holding a Local through its base, by reference",
                           "struct holding a Local through a pointer",
                           "structs holding a Local through an array of pointers",
                           *UNOWNED_PARAMETERS[:-1]}  # fmt: skip
OWNING_RULE = "coroutine parameters by value and owning what they hold"
SEEN_BY_THE_COLLECTOR = """
    loom::Coro f(loom::Scope g, py::object pair, py::list items) {
        auto [a, b] = loom::unpack<2>(pair);
        loom::Local x = g["x"];
        const py::object& same = pair;
        int n = 1;
        auto twice = [=] { return n * 2; };
        for (std::size_t i = 0; i < py::len(items); ++i) {
            loom::Local item = items[i];
            co_await loom::call(g["f"], item, twice());
        }
        for (py::handle item : items) {
            n += item.is_none() ? 1 : 0;
        }
        co_await loom::call_method(g["asyncio"], "sleep", 0);
        {
            py::str done("scoped");
            x = done;
        }
        py::object r = co_await loom::call(g["f"], a, "key"_a = b);
        co_return r;
    }"""


# Shapes beside those above that the collector sees, or that name nothing once gone.
ALSO_SEEN = {
    "handles from a choice of two named owners": """
        py::object f(py::object a, py::object b, py::handle c, bool first) {
            py::handle h = first ? a : b;
            PyObject* p = first ? a.ptr() : c.ptr();
            h = first ? c : a;
            return py::make_tuple(h, py::reinterpret_borrow<py::object>(p));
        }""",
    "handles returned from what the caller holds": """
        py::handle same(py::handle h) { return h; }
        py::handle viewed(const py::object& x) { return x; }
        PyObject* raw(const py::object& x) { return x.ptr(); }
        PyObject* error_type() { return PyExc_ValueError; }
        struct Box {
            py::object held;
            py::handle get() const { return held; }
        };
        py::handle either(const py::object& a, py::handle b, bool first) {
            return first ? py::handle(a) : b;
        }
        py::handle chosen(const py::object& a, py::handle b, bool first) {
            py::handle h = a;
            if (!first) {
                h = b;
            }
            return h;
        }""",
    "handles kept only while their owners hold": """
        long f(py::object x) {
            py::object y = x.attr("a");
            py::handle h = y;
            long count = h.ref_count();
            y = x.attr("b");
            h = y;
            {
                py::object z = x.attr("c");
                py::handle inner = z;
                count += inner.ref_count();
            }
            return count + h.ref_count();
        }""",
    "handles held by named owners in containers and structs": """
        struct Pair { py::handle first; int n; };
        struct Holder {
            py::handle held;
            explicit Holder(const py::object& o) : held(o) {}
        };
        void use(std::initializer_list<py::handle> items);
        std::size_t f(py::object x, py::object y) {
            std::vector<py::handle> kept{x, y};
            kept.push_back(x);
            Pair pair{.first = y, .n = 1};
            use({x.attr("a"), y});
            Holder holder(x);
            return kept.size() + (pair.first.is(holder.held) ? 1 : 0);
        }""",
    "by-reference lambdas run before the function returns": """
        struct Callbacks { std::function<long()> done; };
        long f(py::object x) {
            std::vector<std::function<long()>> now;
            now.push_back([&x] { return x.ref_count(); });
            Callbacks local;
            local.done = [&] { return x.ref_count(); };
            auto r = loom::try_call([&] { return py::object(x.attr("y")); });
            return now[0]() + local.done() + (r.failed() ? 1 : 0);
        }""",
    "async_with bodies capturing by reference": """
        loom::Coro f(loom::Scope g, py::object cm, py::object x) {
            auto body = [&](py::object) -> loom::Coro {
                co_await loom::call(g["f"]);
                co_return x;
            };
            loom::Local first = co_await loom::async_with(cm, body);
            loom::Outcome second = co_await loom::try_await([&] {
                return loom::async_with(cm, body);
            });
            py::object r = co_await loom::async_with(cm, [&](py::object) -> loom::Coro {
                co_await loom::call(g["f"]);
                co_return first;
            });
            co_return r;
        }""",
    "lambda coroutine without captures": """
        loom::Coro f(loom::Scope g, py::object x) {
            auto run = [](loom::Scope g, py::object x) -> loom::Coro {
                co_await loom::call(g["f"]);
                co_return x;
            };
            py::object r = co_await run(g, x);
            co_return r;
        }""",
    "pointer to a Local": """
        loom::Coro f(loom::Scope g) {
            loom::Local a = g["x"];
            loom::Local<>* p = &a;
            co_await loom::call(g["f"]);
            co_return *p;
        }""",
    "State members it shows": """
        struct Start : loom::State {
            using State::State;
            loom::Ref self;
            loom::CleanupStack undo;
            int attempts = 0;
        };""",
    "function-try-block keeping Locals": """
        loom::Coro f(loom::Scope g, py::object x) try {
            loom::Local kept = g["x"];
            co_await loom::call(g["f"], x);
            co_return kept;
        } catch (py::error_already_set&) {
            throw;
        }""",
    "static member coroutine": """
        struct Steps {
            static loom::Coro run(loom::Scope g, py::object x) {
                co_await loom::call(g["f"]);
                co_return x;
            }
        };""",
    "struct of Locals made in its frame, a StateRef copied into an async_with body": """
        struct Start : loom::State {
            using State::State;
            loom::Ref self;
        };
        struct Saved {
            loom::Local<> before;
            loom::Local<py::list> entries;
        };
        loom::Coro locked(loom::StateRef<Start> f);
        loom::Gen f(loom::Scope g, py::object x) {
            Saved saved{x, py::list()};
            co_yield py::none();
            saved.entries.append(saved.before);
        }
        loom::Coro h(loom::StateRef<Start> f, py::object lock) {
            py::object r = co_await loom::async_with(lock, [f](py::object) { return locked(f); });
            co_return r;
        }""",
    "handles borrowed from named owners": """
        struct Start : loom::State {
            using State::State;
            loom::Ref self;
        };
        py::object f(loom::Scope g, py::object x, loom::Outcome got, loom::StateRef<Start> st,
                     py::list items) {
            py::handle a = x;
            PyObject* b = x.ptr();
            py::handle c = got.value();
            loom::Local l = g["x"];
            py::handle d = l;
            py::handle e = st->self;
            py::handle n;
            PyObject* q = nullptr;
            n = a;
            q = l.ptr();
            py::handle r = PyExc_OSError;
            long count = 0;
            for (py::handle item : items) {
                count += item.is(a) ? 1 : 0;
            }
            return py::make_tuple(a, c, d, e, n, r, count, py::reinterpret_borrow<py::object>(b),
                                  py::reinterpret_borrow<py::object>(q));
        }""",
    "by-reference lambda run before the function returns, a returned one copying": """
        std::function<py::object()> f(py::object x) {
            loom::Local kept = x;
            auto now = [&kept] { return py::object(kept); };
            py::object first = now();
            return [x, first] { return first.is(x) ? x : first; };
        }""",
    "holders of handles returned from what the caller holds": """
        struct View { py::handle item; };
        std::optional<py::handle> maybe(const py::object& x, bool given) {
            if (!given) {
                return std::nullopt;
            }
            return x;
        }
        std::pair<py::handle, int> paired(py::handle h) { return {h, 1}; }
        View viewed(const py::object& x) { return View{x}; }
        std::vector<py::handle> both(const py::object& a, py::handle b) {
            std::vector<py::handle> kept{a, b};
            kept.push_back(a);
            return kept;
        }""",
    "holders of handles within their owners' blocks": """
        struct Box { py::handle held; };
        long f(py::object x) {
            long count = 0;
            for (int i = 0; i < 3; ++i) {
                py::object made = x.attr("make")(i);
                std::vector<py::handle> kept;
                kept.push_back(made);
                std::optional<py::handle> first = made;
                Box local{made};
                count += kept[0].ref_count() + (first ? 1 : 0) + local.held.ref_count();
            }
            py::handle previous;
            for (int i = 0; i < 3; ++i) {
                py::object made = x.attr("make")(i);
                previous = made;
                count += previous.ref_count();
            }
            return count;
        }""",
    "by-reference lambdas run by algorithms and the toolkit before they return": """
        long f(py::object x, std::vector<py::object> items) {
            long n = std::count_if(items.begin(), items.end(),
                                   [&x](const py::object& i) { return i.is(x); });
            auto same = [&x](const py::object& i) { return i.is(x); };
            std::function<bool(const py::object&)> test = std::move(same);
            n += test(x) ? 1 : 0;
            std::sort(items.begin(), items.end(), [&](const py::object& a, const py::object& b) {
                return a.ref_count() < b.ref_count();
            });
            loom::Outcome got = loom::try_call([&] { return py::object(x.attr("y")); });
            return n + (got.failed() ? 1 : 0);
        }""",
    "by-reference lambdas handed to helpers that run them": """
        template <class Body>
        py::object guarded(const py::object& lock, Body&& body) {
            return loom::with(lock, [&](py::object) { return body(); });
        }
        template <class Step>
        void attempt(Step step) {
            loom::try_call(step).drop("attempting");
        }
        py::object f(py::object lock, py::object x) {
            attempt([&] { x.attr("y")(); });
            return guarded(lock, [&] { return py::object(x.attr("y")); });
        }""",
    "coroutine taking text and numbers by value": """
        loom::Coro f(loom::Scope g, std::string name, std::vector<int> sizes) {
            co_await loom::call(g["f"]);
            co_return py::str(name + std::to_string(sizes.size()));
        }""",
    "coroutine taking values that own what they hold": """
        enum class Kind { plain, fancy };
        struct Inner { std::string name; std::vector<std::string> tags; Kind kind; };
        struct Options {
            Inner inner;
            std::map<std::string, Inner> by_name;
            std::optional<std::string> note;
            std::array<int, 2> range;
        };
        loom::Coro f(loom::Scope g, py::object x, Options options, Kind kind,
                     std::vector<std::string> names) {
            co_await loom::call(g["f"], x, static_cast<int>(kind));
            co_return py::str(options.inner.name + names[0]);
        }""",
    "plain values in static storage": """
        namespace {
        constexpr const char* kName = "name";
        const int kLimit = 3;
        }
        int f() {
            static int calls = 0;
            return ++calls + kLimit + (kName[0] == 'n');
        }
        struct Slot { int id; void* value; };
        struct Base { virtual ~Base() = default; };
        Slot slots[] = {{1, nullptr}, {0, nullptr}};
        Base* chosen = nullptr;""",
}


@pytest.fixture(scope="module")
def coroutine_locals_report(tmp_path_factory):
    """check-coroutine-locals run once over a module holding one file per shape."""
    repo = tmp_path_factory.mktemp("repo")
    folder = make_scratch_repo(repo)
    prelude = (
        '#include "loom/loom.hpp"\n#include <any>\n#include <array>\n#include <cstdint>\n'
        "#include <exception>\n#include <functional>\n#include <map>\n#include <memory>\n"
        "#include <optional>\n#include <string>\n#include <string_view>\n#include <thread>\n"
        "#include <tuple>\n#include <utility>\n#include <vector>\n#include <algorithm>\n"
        "namespace py = pybind11;\n"
        "using namespace pybind11::literals;\n"
    )
    outlived = {shape: code for shape, (code, _) in OUTLIVED_OWNERS.items()}
    shapes = {**HIDDEN_ACROSS_SUSPENSION, **outlived, "seen": SEEN_BY_THE_COLLECTOR, **ALSO_SEEN}
    for number, (shape, code) in enumerate(shapes.items()):
        suffix = "hpp" if shape in HEADER_SHAPES else "cpp"
        (folder / f"shape{number}.{suffix}").write_text(prelude + textwrap.dedent(code))
    done = run_check(repo, "check-coroutine-locals", timeout=600)
    reported = {}
    for line in done.stdout.splitlines():
        path = line.split(":", 1)[0]
        reported.setdefault(path, []).append(line)
    return done.returncode, reported, list(shapes)


@pytest.mark.parametrize("shape", HIDDEN_ACROSS_SUSPENSION)
def test_check_coroutine_locals_refuses(coroutine_locals_report, shape):
    status, reported, shapes = coroutine_locals_report
    assert status == 1
    suffix = "hpp" if shape in HEADER_SHAPES else "cpp"
    lines = reported.get(f"{PLANTED}/shape{shapes.index(shape)}.{suffix}", [])
    # Refused for the shape itself, not because the planted code does not compile (the
    # compiler refuses a reference parameter before the check does).
    refusing = [line for line in lines if "could not be read" not in line]
    assert refusing or (shape in REFUSED_BY_THE_COMPILER and lines), reported


@pytest.mark.parametrize("shape", UNOWNED_PARAMETERS)
def test_check_coroutine_locals_names_the_rule_for_a_parameter_not_owning_what_it_holds(
    coroutine_locals_report, shape
):
    """Refused with the rule's words, whether the check reads the parameter or the compiler
    refuses it first (which the check reports as what it could not read)."""
    _, reported, shapes = coroutine_locals_report
    lines = reported.get(f"{PLANTED}/shape{shapes.index(shape)}.cpp", [])
    assert any(OWNING_RULE in line for line in lines), lines


@pytest.mark.parametrize(("code", "says"), OUTLIVED_OWNERS.values(), ids=OUTLIVED_OWNERS.keys())
def test_check_coroutine_locals_refuses_a_borrow_outliving_its_owner(
    coroutine_locals_report, code, says
):
    _, reported, shapes = coroutine_locals_report
    shape = next(shape for shape, (planted, _) in OUTLIVED_OWNERS.items() if planted == code)
    lines = reported.get(f"{PLANTED}/shape{shapes.index(shape)}.cpp", [])
    assert any(says in line for line in lines), lines
    assert not [line for line in lines if "could not be read" in line], lines


def test_check_coroutine_locals_passes_what_the_collector_sees(coroutine_locals_report):
    _, reported, shapes = coroutine_locals_report
    assert f"{PLANTED}/shape{shapes.index('seen')}.cpp" not in reported, reported


def test_check_coroutine_locals_reads_a_function_try_block(coroutine_locals_report):
    """A coroutine written as a function-try-block is read as any other body: refused for the
    local it keeps, not for a suspension it could not place."""
    _, reported, shapes = coroutine_locals_report
    lines = reported.get(f"{PLANTED}/shape{shapes.index('function-try-block')}.cpp", [])
    assert [line for line in lines if "`x` (py::object) kept across a suspension" in line], lines
    assert not [line for line in lines if "macro" in line], lines


def test_the_advice_for_a_copied_local_keeps_a_reference_to_lambdas_run_before_returning(
    coroutine_locals_report,
):
    """Following the advice for a Local copied into a lambda handed away must not lead to the
    lambda keeping a reference to it after the function has returned."""
    _, reported, shapes = coroutine_locals_report
    number = shapes.index("Local copied into a lambda handed away")
    lines = reported.get(f"{PLANTED}/shape{number}.cpp", [])
    advice = "by reference only into a lambda that runs before the function returns"
    assert lines and all(advice in line for line in lines), lines


@pytest.mark.parametrize("shape", ALSO_SEEN)
def test_check_coroutine_locals_passes_other_seen_shapes(coroutine_locals_report, shape):
    _, reported, shapes = coroutine_locals_report
    assert f"{PLANTED}/shape{shapes.index(shape)}.cpp" not in reported, reported


def test_a_file_that_ends_its_worker_costs_only_its_own_findings(scratch_repo):
    """libclang ends the process reading a valid expression of 20,000 terms: the other files
    keep their own findings (or none), and that file says it was not analysed."""
    deep = '#include "loom/loom.hpp"\nint deep() { return ' + " + ".join(["1"] * 20000) + "; }\n"
    clean = '#include "loom/loom.hpp"\nint clean() { return 1; }\n'
    kept = textwrap.dedent(kept_across_an_await('py::object x = g["x"];', "x"))
    status, output = scratch_repo(
        "check-coroutine-locals", kept, {"deep.cpp": deep, "ok.cpp": clean}
    )
    assert status == 1
    assert f"{PLANTED}/planted.cpp:5: `x` (py::object) kept across a suspension" in output, output
    assert f"{PLANTED}/deep.cpp:1: could not be analysed" in output, output
    assert "ok.cpp" not in output, output
