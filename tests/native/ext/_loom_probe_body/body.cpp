// Test-only module whose body counts its runs and fails on demand. The test plants
// `_loom_probe_body_control` in sys.modules with state = {"runs": int, "fail": None | exception
// | "cpp"}; without `state` there, the body's import fails.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "loom/loom.hpp"

namespace {
namespace py = pybind11;

py::object runs_seen(loom::Scope g) {
    return g["runs_at_import"];
}

void body(loom::Module& m) {
    m.imports({{.module = "_loom_probe_body_control", .names = {"state"}}});
    py::object state = m.scope()["state"];
    py::object runs = py::object(state["runs"]) + py::int_(1);
    state["runs"] = runs;
    m.bind("runs_at_import", runs);
    py::object failure = state["fail"];
    if (py::isinstance<py::str>(failure)) {
        throw std::runtime_error("body failed in C++");
    }
    if (!failure.is_none()) {
        loom::raise(failure);
    }
    m.def({.name = "runs_seen"}, runs_seen);
}

}  // namespace

LOOM_MODULE(_loom_probe_body, "tests/native/ext/_loom_probe_body/body.cpp", body)
