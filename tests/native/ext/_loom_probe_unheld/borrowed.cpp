// Test-only: a value borrowed past its owner in the shapes check-coroutine-locals refuses (a
// handle of an attribute read, a handle in static storage, a handle returned from its own
// owner, alone or in an optional, read after its owner is assigned again or in the loop
// iteration after its owner's, or kept in a container or a struct from an attribute read or
// past its owner's block), each beside the form module code writes instead.
#include <optional>
#include <vector>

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

py::handle value_of(const py::object& holder) {
    py::object value = holder.attr("value");
    return value;
}

py::object handle_returned_by_its_owner(py::object holder) {
    return py::reinterpret_borrow<py::object>(value_of(holder));
}
LOOM_DEF("handle_returned_by_its_owner", handle_returned_by_its_owner,
         .params = {loom::arg("holder")});

py::object handle_after_its_owner_is_reassigned(py::object holder) {
    py::object value = holder.attr("value");
    py::handle kept = value;
    value = py::none();
    return py::reinterpret_borrow<py::object>(kept);
}
LOOM_DEF("handle_after_its_owner_is_reassigned", handle_after_its_owner_is_reassigned,
         .params = {loom::arg("holder")});

py::object handle_pushed_into_a_vector(py::object holder) {
    std::vector<py::handle> kept;
    kept.push_back(holder.attr("value"));
    return py::reinterpret_borrow<py::object>(kept.front());
}
LOOM_DEF("handle_pushed_into_a_vector", handle_pushed_into_a_vector,
         .params = {loom::arg("holder")});

struct Kept {
    py::handle value;
};

py::object handle_in_a_designated_field(py::object holder) {
    Kept kept{.value = holder.attr("value")};
    return py::reinterpret_borrow<py::object>(kept.value);
}
LOOM_DEF("handle_in_a_designated_field", handle_in_a_designated_field,
         .params = {loom::arg("holder")});

std::optional<py::handle> maybe_value_of(const py::object& holder) {
    py::object value = holder.attr("value");
    return value;
}

py::object optional_handle_returned_by_its_owner(py::object holder) {
    return py::reinterpret_borrow<py::object>(*maybe_value_of(holder));
}
LOOM_DEF("optional_handle_returned_by_its_owner", optional_handle_returned_by_its_owner,
         .params = {loom::arg("holder")});

py::object handles_kept_past_their_loop(py::object holder) {
    std::vector<py::handle> kept;
    for (int i = 0; i < 2; ++i) {
        py::object value = holder.attr("value");
        kept.push_back(value);
    }
    return py::reinterpret_borrow<py::object>(kept.front());
}
LOOM_DEF("handles_kept_past_their_loop", handles_kept_past_their_loop,
         .params = {loom::arg("holder")});

py::object handle_read_in_the_next_iteration(py::object holder) {
    py::handle previous;
    py::object result = py::none();
    for (int i = 0; i < 2; ++i) {
        if (previous) {
            result = py::reinterpret_borrow<py::object>(previous);
        }
        py::object value = holder.attr("value");
        previous = value;
    }
    return result;
}
LOOM_DEF("handle_read_in_the_next_iteration", handle_read_in_the_next_iteration,
         .params = {loom::arg("holder")});

}  // namespace
}  // namespace borrowed
