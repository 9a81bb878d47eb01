// The whole toolkit for module code.
//
// One idiom per thing. Module code (kernel/, cli/) writes each of these one way only;
// scripts/check-format refuses the other spellings a grep can see.
//
// Define a function: beside its implementation, declared once, placed by the module body.
//     py::object fail(loom::Scope g, py::object code) { ... }
//     LOOM_DEF("_fail", fail, .params = {loom::arg("code").ann("ErrorCode")},
//              .returns = "OperationResult");
//     m.define({"_client_runtime_version", "_fail"});  // in the body, in the module's order
//   Methods: LOOM_METHOD("Class", "name", impl, ...), then
//     m.define_class({.name = "Class"}, {"__init__", "name"});
// Import: the module's table, m.imports({{.module = "asyncio"},
//   {.module = "typing", .names = {"Any"}}}); then m.bind_logger(); m.bind_background_tasks().
//   Inside a function: g.import_from("module", "name").
// Catch Exception only: loom::try_call / co_await loom::try_await give a loom::Outcome, and a
//   BaseException goes on by itself. Never catch (...) or test is_exception() in module code.
//     loom::Outcome got = co_await loom::try_await([&] { return api.attr("get")(); });
//     got.reraise_unless(PyExc_TimeoutError);  // `except TimeoutError:` only
//     if (got.failed()) {
//         got.log(g["logger"].attr("warning"), "get failed");
//     }
// Log a handled error: outcome.log(method, "text %s", arg, "extra"_a = ...) adds exc_info=True
//   and marks the error as being handled; `auto handling = outcome.handling();` does the
//   latter for other Python code, as inside the except block.
// Raise: loom::raise(g["ValueError"]("text")); outcome.reraise(); loom::raise_from(exc, cause);
//   loom::raise_from_none(exc).
// Background work: loom::spawn(g, coroutine) (kept in _background_tasks, failures logged).
//   Concurrent awaits: co_await loom::gather_or_cancel(g, awaitables).
// Clean-up on failure: a loom::CleanupStack in the call's loom::State; push the undo where the
//   resource is acquired; co_await stack.guard(body) and co_await stack.unwind().
// Per-call state: struct S : loom::State { loom::Ref x; }; made by loom::make_state<S>(g, ...)
//   in the function the module defines, handed to the coroutine running the steps as a
//   parameter.
// try / finally: loom::try_finally([&] { ... }, [&] { lock.attr("release")(); }); the clean-up
//   runs on every path, BaseException included, and the exception goes on.
// with / async with: loom::with(cm, [&](py::object v) { ... });
//   co_await loom::async_with(cm, [&](py::object v) -> loom::Coro { ... });
// Unpack: auto [a, b] = loom::unpack<2>(pair);
// Truth and None: loom::truthy(x); x.is_none(). str(x): loom::to_str(x); list(x):
//   loom::to_list(x).
// Keywords: "name"_a = value (using namespace pybind11::literals), never py::arg.
// An await whose result is unused: `co_await x;` as a statement of its own.
// Recursion over outside data: loom::RecursionGuard guard(" while ...");
//
// Arguments of a call inside a co_await statement live until the statement ends, across the
// suspension, where the garbage collector cannot see them: a function that returns a loom::Coro
// without being a coroutine itself moves its py::object parameters out (see loom::async_with).
#pragma once

#include "loom/classes.hpp"
#include "loom/cleanup.hpp"
#include "loom/coro.hpp"
#include "loom/definitions.hpp"
#include "loom/errors.hpp"
#include "loom/finally.hpp"
#include "loom/function.hpp"
#include "loom/generator.hpp"
#include "loom/imports.hpp"
#include "loom/module.hpp"
#include "loom/outcome.hpp"
#include "loom/recursion.hpp"
#include "loom/scope.hpp"
#include "loom/state.hpp"
#include "loom/tasks.hpp"
#include "loom/values.hpp"
#include "loom/with.hpp"
