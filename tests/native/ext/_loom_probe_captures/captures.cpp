// Test-only module: two coroutines that start a background task awaiting `gate()` and then
// returning `value`, and return before it runs. `from_lambda` is the shape module code may not
// write (a lambda coroutine capturing by reference: the task reads the captures from the
// spawning frame, gone by the time it runs); `from_function` is the one it writes, a coroutine
// function taking its values by value.
#include <pybind11/pybind11.h>

#include "loom/loom.hpp"

namespace {
namespace py = pybind11;

loom::Coro wait_then_return(py::object gate, py::object value) {
    co_await loom::call(gate);
    co_return value;
}

loom::Coro from_lambda(loom::Scope g, py::object gate, py::object value) {
    loom::Local kept = value;
    loom::Local task = loom::spawn(
        g,
        [&]() -> loom::Coro {
            co_await loom::call(gate);
            co_return kept;
        }(),
        "_from_lambda");
    co_return task;
}

loom::Coro from_function(loom::Scope g, py::object gate, py::object value) {
    loom::Local task = loom::spawn(g, wait_then_return(gate, value), "_from_function");
    co_return task;
}

void body(loom::Module& m) {
    using loom::arg;
    m.imports({{.module = "asyncio"}, {.module = "logging"}});
    m.bind_logger();
    m.bind_background_tasks();
    m.def({.name = "from_lambda", .params = {arg("gate"), arg("value")}}, from_lambda);
    m.def({.name = "from_function", .params = {arg("gate"), arg("value")}}, from_function);
}

}  // namespace

LOOM_MODULE(_loom_probe_captures, "tests/native/ext/_loom_probe_captures/captures.cpp", body)
