// Test-only: a value borrowed past its owner in the shapes check-coroutine-locals refuses (a
// handle of an attribute read, a handle in static storage), each beside the form module code
// writes instead.
#include "loom/loom.hpp"

namespace borrowed {
namespace py = pybind11;
namespace {

py::object handle_of_attribute(py::object holder) {
    py::handle value = holder.attr("value");
    return py::reinterpret_borrow<py::object>(value);
}
LOOM_DEF("handle_of_attribute", handle_of_attribute, .params = {loom::arg("holder")});

py::object object_of_attribute(py::object holder) {
    py::object value = holder.attr("value");
    return value;
}
LOOM_DEF("object_of_attribute", object_of_attribute, .params = {loom::arg("holder")});

// The first value it was handed.
py::object first_in_static(py::object value) {
    static py::handle first = value;
    return py::reinterpret_borrow<py::object>(first);
}
LOOM_DEF("first_in_static", first_in_static, .params = {loom::arg("value")});

py::object first_in_module(loom::Scope g, py::object value) {
    if (g["_first"].is_none()) {
        g.set("_first", value);
    }
    return g["_first"];
}
LOOM_DEF("first_in_module", first_in_module, .params = {loom::arg("value")});

}  // namespace
}  // namespace borrowed
