// Test-only module written the way product modules are: an import table, registered
// definitions placed in order, a class, sync `with` and unpacking.
#include "loom/loom.hpp"

namespace flow {
namespace py = pybind11;
namespace {

// Returns whatever fn returns when called with the value the context manager yields.
py::object sync_with(py::object cm, py::object fn) {
    return loom::with(cm, [&](py::object value) { return fn(value); });
}
LOOM_DEF("sync_with", sync_with, .params = {loom::arg("cm"), loom::arg("fn")});

py::object unpack_pair(py::object value) {
    // Swaps a two-item value: (1, 2) gives (2, 1).
    auto [first, second] = loom::unpack<2>(value);
    return py::make_tuple(second, first);
}
LOOM_DEF("unpack_pair", unpack_pair, .params = {loom::arg("value")});

// start defaults to 0, so Counter() starts with value 0.
py::object counter_init(py::object self, py::object start) {
    self.attr("value") = start;
    return py::none();
}
LOOM_METHOD("Counter", "__init__", counter_init,
            .params = {loom::arg("self"), loom::arg("start", py::int_(0)).ann("int")},
            .returns = "None");

// Reads value, adds one, stores it and returns the new value: Counter(5).bump() gives 6.
py::object counter_bump(py::object self) {
    self.attr("value") = py::object(self.attr("value")) + py::int_(1);
    return self.attr("value");
}
LOOM_METHOD("Counter", "bump", counter_bump, .params = {loom::arg("self")}, .returns = "int");

py::object counter_kind() {
    return py::str("counter");
}
LOOM_STATICMETHOD("Counter", "kind", counter_kind, .returns = "str");

// Compares by identity with the _UNSET sentinel, so any passed value, None included, comes back
// unchanged; only an omitted argument gives "unset".
py::object marker(loom::Scope g, py::object value) {
    return value.is(g["_UNSET"]) ? py::str("unset") : value;
}
LOOM_DEF("marker", marker, .params = {loom::kw("value", g["_UNSET"])});

void body(loom::Module& m) {
    m.imports({
        {.module = "asyncio"},
        {.module = "logging"},
        {.module = "os.path"},
        {.module = "json", .as = "_json"},
        {.module = "collections", .names = {"OrderedDict", "deque as Deque"}},
    });
    m.bind_logger();
    m.bind_background_tasks();
    // A fresh object() serves as the sentinel that marker's default refers to; it is bound before
    // define places marker.
    m.bind("_UNSET", m.scope()["object"]());
    // Places the definitions registered with LOOM_DEF, in this module's file and its sibling
    // files, by name and in this order.
    m.define({"attempt_call", "attempt_cpp", "attempt_await", "attempt_await_call", "log_failure",
              "drop_failure", "spawn_it", "gather_all", "launch", "hold_in_state",
              "inside_async_with", "sync_with", "unpack_pair", "marker", "finally_call",
              "finally_void", "attempt_or_clean_up", "undo_on_failure", "finally_yield"});
    // Builds Counter from the methods registered under "Counter", with kind as a static method.
    m.define_class({.name = "Counter"}, {"__init__", "bump", "kind"});
}

}  // namespace
}  // namespace flow

LOOM_MODULE(_loom_probe_flow, "tests/native/ext/_loom_probe_flow/module.cpp", flow::body)
