// The whole toolkit for module code.
//
// One idiom per thing. Module code (kernel/, cli/) writes each of these one way only;
// scripts/check-idioms refuses the other spellings a grep can see, and any toolkit name (loom::,
// LOOM_, g. / m. / c.) module code uses that this guide does not show.
//
// The module body (module.cpp), statement by statement:
//     static void body(loom::Module& m) {
//         m.imports({{.module = "asyncio"}, {.module = "typing", .names = {"Any"}}});
//         m.bind_logger();            // logger = logging.getLogger(__name__)
//         m.bind_background_tasks();  // _background_tasks = set(), kept for loom::spawn
//         m.bind_host_extras();       // _HOST_EXTRAS = {}: each g.host_extra looked up once
//         m.bind("_UNSET", m.scope()["object"]());
//         m.define({"_client_runtime_version", "_fail"});  // registered definitions, in order
//         m.define_class({.name = "IgniteService", .bases = {m.scope()["Base"]}},
//                        {"__init__", "execute"});
//     }
//     LOOM_MODULE(ignite, "kernel/tide_loom_kernel/application/ignite/ignite.cpp", body)
//
// Define a function: beside its implementation, declared once, placed by the module body.
//     py::object fail(loom::Scope g, py::object code, py::object extra) { ... }
//     LOOM_DEF("_fail", fail, .params = {loom::arg("code").ann("ErrorCode"),
//                                        loom::star_kwargs("extra")},
//              .returns = "OperationResult");
//   Parameters: loom::arg("x"), loom::arg("x", py::int_(0)) with a default,
//   loom::kw("mode", g["_UNSET"]) keyword-only, loom::star_args("rest") (a py::tuple) and
//   loom::star_kwargs("extra") (a py::dict); a list shared by several declarations is a
//   std::vector<loom::Param>. An implementation returns py::object, void (None), loom::Coro
//   (`async def`) or loom::Gen (a generator: `co_yield value;`, see generator.hpp).
//   Methods: LOOM_METHOD("IgniteService", "execute", execute, .params = {loom::arg("self")});
//     LOOM_STATICMETHOD("AtlasClient", "_normalize", normalize, .params = {loom::arg("item")});
//     LOOM_CLASSMETHOD likewise.
//   Any other name the body places (a dataclass, a wrapped function):
//     void define_settings(const loom::Module& m) { m.bind("_Settings", ...); }
//     LOOM_BIND("_Settings", define_settings);
//   A function made but not bound (to wrap it first):
//     py::object gen = loom::function(g, {.name = "_temporary_env"}, temporary_env);
// Names around the function, through its loom::Scope g:
//     g["asyncio"]                      a module-level name, read at use (globals, then builtins)
//     g.set("_last_delay", delay);      `global _last_delay; _last_delay = delay`
//     g.attr(self, "kind")              self.kind, the name interned once per module
//     d.attr("get")(key)                d.get(key), the one spelling of a dict get
//     g.name("kind")                    that interned str itself
//     g.import_from("json", "dumps")    `from json import dumps` inside the function
//     g.host_extra("m", "n")            a host extra: `from m import n`, None where m or n is
//                                       missing, and the caller's own way applies; every one is
//                                       a row of tests/support/host_extras.py
//     g.takes_keyword(fn, "kw")         whether fn takes the keyword kw (a host extra's keyword)
//     g.import_module("shutil")         `import shutil` inside the function
//   Reading an attribute's value: g.attr(x, "n"); x.attr("n") where pybind11's accessor is the
//   point: calling a method (x.attr("m")(...)) or assigning (x.attr("n") = v).
//   An attribute that may be missing, getattr(x, "n", None) / getattr(x, "n", ""):
//     g.attr_or(x, "n", py::none())     the fallback only on AttributeError; hasattr(x, "close"):
//                                       !g.attr_or(x, "close", py::none()).is_none()
//   never g["getattr"], py::getattr, py::hasattr or a helper of the module's own.
// Inner function: made anew on each call with the references it captures, read back by index.
//     py::object run = g.closure({.name = "_execute", .returns = "None"}, execute, {browser_id});
//     py::object execute(loom::Scope g) { py::object browser_id = g.captured(0); ... }
// Class: loom::new_class(m, {.name = "Point"}, [](loom::ClassBody& c) {
//            c.field("x", "int"); c.field("y", "int", py::int_(0)); c.attr("kind", py::str("p"));
//        });
//   then m.bind("Point", loom::dataclass(Point, {.frozen = true, .slots = true}));
// Import: the module's table above; inside a function g.import_from("module", "name") or
//   g.import_module("module"); never py::module_::import.
// Catch Exception only: loom::try_call / co_await loom::try_await give a loom::Outcome, and a
//   BaseException goes on by itself. Never catch (...) or test is_exception() in module code.
//     loom::Outcome got = co_await loom::try_await([&] { return api.attr("get")(); });
//     got.reraise_unless(PyExc_TimeoutError);  // `except TimeoutError:` only
//     if (got.failed()) {
//         got.log(g["logger"].attr("warning"), "get failed");
//     }
//     got.failed_with(PyExc_OSError)  isinstance(error, OSError), false when it did not fail
//     got.message()                   str(error);  got.error(): the exception;  got.value(): result
//   value() and error() of a named Outcome only: of one made in the expression they would name
//   what ends with it, and do not compile.
//   An Outcome is never left unread (it does not compile); a failure dropped on purpose says so,
//   logged at debug with its traceback:  loom::try_call(...).drop("removing %s", path);
//   Nor is its test dropped (`got.failed();` does not compile), nor is it overwritten before
//   it is read, nor kept in a container nothing reads (scripts/check-idioms): one Outcome per
//   try, each read before the next, or one read after the loop or branches that write it:
//     loom::Outcome first = loom::try_call([&] { a(); });
//     if (first.failed()) { first.log(g["logger"].attr("warning"), "a failed"); }
//     loom::Outcome second = loom::try_call([&] { b(); });  ...
// Interruption: an exception that is no Exception (CancelledError, KeyboardInterrupt,
//   SystemExit, GeneratorExit) always goes on: try_call / try_await never turn it into an
//   Outcome. Clean-up that must run first, at once (nothing awaited), with the interruption
//   being handled (`except BaseException: cleanup(); raise`):
//     loom::Outcome ran = co_await loom::try_await(run_steps(f)).on_interruption([&] {
//         release(f);
//     });
//   A generator putting back what it changed, `try: yield finally: restore()`:
//     co_yield loom::yield_finally(py::none(), [&] { overlay.leave(); });
//   Module code never catches py::error_already_set itself.
// Log a handled error: outcome.log(method, "text %s", arg, "extra"_a = ...) adds exc_info=True
//   and marks the error as being handled; `auto handling = outcome.handling();` does the
//   latter for other Python code, as inside the except block; for a caught error_already_set:
//   loom::Handling handling(err);
// Raise: loom::raise(g["ValueError"]("text")); outcome.reraise(); loom::raise_from(exc, cause);
//   loom::raise_from_none(exc).
// Background work: loom::spawn(g, coroutine) (kept in _background_tasks, failures logged).
//   Concurrent awaits: co_await loom::gather_or_cancel(g, awaitables).
// Clean-up on failure: a loom::CleanupStack in the call's loom::State; push the undo where the
//   resource is acquired; co_await stack.guard(body) and co_await stack.unwind().
//     f->undo.push(process, {.at_once = kill, .then = wait_for_exit});
// Per-call state: struct Start : loom::State { loom::Ref self; }; made in the function the
//   module defines and handed to the coroutine running the steps, by value:
//     loom::StateRef<Start> f = loom::make_state<Start>(g, service);  // f->self = ...
// try / finally: loom::try_finally([&] { ... }, [&] { lock.attr("release")(); }); the clean-up
//   runs on every path, BaseException included, and the exception goes on.
// Undo of a synchronous step that failed, `except BaseException: undo(); raise`:
//     loom::on_failure([&] { apply(); }, [&] { restore(); });  // never a flag saying how far
// with / async with: loom::with(cm, [&](py::object v) { ... });
//   co_await loom::async_with(cm, [&](py::object v) -> loom::Coro { ... });
// Unpack: auto [a, b] = loom::unpack<2>(pair);
// Values, by calling Python (values.hpp): loom::truthy(x) for bool(x); x.is_none();
//   loom::to_str(x) str(x); loom::to_list(x) list(x); loom::to_int(x) int(x);
//   loom::round(x, py::int_(3)) round(x, 3); loom::lower(text) text.lower();
//   loom::contains(container, item) `item in container`; loom::format_default(x) f"{x}";
//   loom::repr(x) repr(x); loom::to_set(x) set(x).
// Type tests, as isinstance (subclasses included; a bool is an int, as in Python):
//   loom::is_str(x), loom::is_int(x), loom::is_bool(x), loom::is_dict(x), loom::is_list(x);
//     if (loom::is_int(pid) && !loom::is_bool(pid)) ...  // never PyLong_Check, Py_IS_TYPE,
//                                                       // py::isinstance and the like
// Text of a str, never PyUnicode_*: loom::text_length(text) len(text);
//   for (char32_t c : loom::chars(text)) ...  its characters, without a copy; an iterator
//   (begin(), end()) of named loom::Chars only, as one of a temporary would outlive them.
//   loom::is_nonempty_text(x) for `isinstance(x, str) and x`, a text worth using.
// A failed C-API call: prefer the pybind11 or toolkit call that raises (result.attr("update")(x),
//   loom::contains, a.equal(b), path[py::slice()] = items) over a raw call and a hand-written
//   `throw py::error_already_set()`.
// Keywords: "name"_a = value (using namespace pybind11::literals), never py::arg / py::arg_v.
// pybind11 is py:: (namespace py = pybind11;) or pybind11::, never another alias, a
//   using-declaration (using py::isinstance;) or a type alias (or typedef) of one of its names.
// No macros in module code (#define): write a function or a constant, which the reader and the
//   checks can see. No conditional compilation (#if, #ifdef): the checks' compiler defines other
//   names than the build's and would read another branch. Module code is in .cpp and .hpp files,
//   the ones the checks read.
// An await whose result is unused: `co_await x;` as a statement of its own.
// Recursion over outside data: loom::RecursionGuard guard(" while ...");
// What profilers see: cProfile lists a toolkit function as a builtin named "<module.qualname>";
//   a sys.setprofile hook gets c_call, then c_return or c_exception, with the function object,
//   for each call and each step of a coroutine or generator it made, where a Python function
//   shows call / return with its frame. Making a coroutine or generator reports nothing, as in
//   Python, so cProfile's call counts match the Python twin's. Other sys.monitoring tools see
//   the interpreter's own events for calls from Python code, and nothing of a toolkit
//   coroutine's steps or of calls made from C++.
//
// Parameters of a loom::Coro or loom::Gen function are values that own what they hold
//   (py::object x, py::list items, std::string text, an enum, a std::vector<std::string>, an
//   aggregate struct of such): a reference or a pointer to a Python value (PyObject* included),
//   a py::handle or a std::reference_wrapper of one does not compile, nor a reference, a pointer
//   or a view of any other value (const std::string&, const char*, std::string_view, std::span,
//   a container, tuple or struct holding one). A coroutine is a free function (or a static
//   member); a lambda coroutine with captures is only the body handed to co_await
//   loom::async_with.
// Kept across a co_await in a coroutine: loom::Local x = ...; (loom::Local<py::dict> d for its
//   methods): the running frame shows it to the garbage collector. A plain py::object local
//   still in scope at a co_await is refused by scripts/check-coroutine-locals, and so are a
//   py::handle, a reference or a pointer to a Python value, std::function / std::any /
//   std::exception_ptr (an error is kept in a loom::Outcome), and a co_await inside a macro.
//     loom::Local lock = g.attr(self, "_lock");  co_await loom::async_with(lock, ...);
//   A loop that awaits in its body goes by index with an owning read, never a range-for over
//   a Python container (`for x in items: await ...`; loom::to_list(x) for another iterable):
//     for (std::size_t i = 0; i < py::len(items); ++i) {
//         loom::Local item = items[i];
//         co_await loom::call(g["install"], item);
//     }
// Await a call, `await self._get(path, params=params)` / `await helper(x)`:
//     co_await loom::call_method(self, "_get", path, "params"_a = params);
//     co_await loom::call(g["helper"], x);
//   A co_await statement's temporaries live across the suspension, out of the garbage
//   collector's sight; loom::call takes the callable and arguments out of them and keeps only
//   the awaitable, which the frame shows. A coroutine awaits loom::call / loom::call_method, a
//   loom::Coro, try_await(...) or a named Local or parameter; `co_await x.attr("m")(...)` does
//   not compile.
// A function that returns a loom::Coro without being a coroutine itself moves its py::object
// parameters out (see loom::async_with).
// A py::handle (or a PyObject*) borrows: in any function, set it from a named owner only
//   (py::handle h = x; PyObject* p = x.ptr(); x a py::object, a Local, a parameter, a member,
//   got.value() of a named Outcome, or c ? x : y of two), never from a temporary (x.attr("n"),
//   g["n"], a call's result), which may be freed as the statement ends: own that in a
//   py::object. The same holds for a handle pushed into a container, kept in a braced list
//   (Pair{.first = x}) or set by a member initialiser, and it is read only while its owner
//   still holds the object (not after the owner's block, nor after the owner is assigned
//   again, nor in the next iteration of a loop its owner is made in). Whatever holds handles
//   (a container, an optional, a pair or tuple, a struct) lives no longer than the owners of
//   what it was given: not declared outside their block, not a member or the caller's
//   container given one of the function's own objects. A function returns a py::handle, or
//   anything holding one (std::optional<py::handle>, a pair, a struct of handles), only
//   borrowed from what its caller holds (a handle, pointer or reference parameter, a member):
//   never from its own py::object or a by-value parameter. A borrowed handle is never in
//   static storage (static py::handle, std::vector<py::handle>): bind the value in the module.
// A lambda kept after its function returns (returned, stored in a member or a container,
//   moved there or not, handed to py::cpp_function, a Python call, call_soon, std::thread, or
//   any call not known to run it before returning) holds copies of py::object values,
//   [x] { return x; }; a by-reference capture (&x, &r = x, [&]), a loom::Local's included, is
//   only for a lambda that runs before the function returns: handed to try_call, try_await,
//   with, async_with, try_finally, on_failure, a standard algorithm, or a function of module
//   code that only runs it.
#pragma once

#include "loom/call.hpp"
#include "loom/classes.hpp"
#include "loom/cleanup.hpp"
#include "loom/coro.hpp"
#include "loom/definitions.hpp"
#include "loom/errors.hpp"
#include "loom/finally.hpp"
#include "loom/function.hpp"
#include "loom/generator.hpp"
#include "loom/imports.hpp"
#include "loom/local.hpp"
#include "loom/module.hpp"
#include "loom/outcome.hpp"
#include "loom/recursion.hpp"
#include "loom/scope.hpp"
#include "loom/state.hpp"
#include "loom/tasks.hpp"
#include "loom/values.hpp"
#include "loom/with.hpp"
