// Test-only module: Python values that nothing but the C++ code reading them holds: the
// characters of a str made anew on each read, read in a loop whose range is the only thing left
// naming it, or kept across an await; and values borrowed past their owner (borrowed.cpp).
#include <pybind11/pybind11.h>

#include "loom/loom.hpp"

namespace {
namespace py = pybind11;

py::object slashes_in_name(loom::Scope g, py::object holder) {
    long count = 0;
    for (char32_t c : loom::chars(g.attr(holder, "name"))) {
        count += c == '/' ? 1 : 0;
    }
    return py::int_(count);
}

loom::Coro slashes_after_await(loom::Scope g, py::object holder) {
    loom::Chars text = loom::chars(g.attr(holder, "name"));
    co_await loom::call(g.attr(holder, "pause"));
    long count = 0;
    for (char32_t c : text) {
        count += c == '/' ? 1 : 0;
    }
    co_return py::int_(count);
}

void body(loom::Module& m) {
    using loom::arg;
    m.def({.name = "slashes_in_name", .params = {arg("holder")}}, slashes_in_name);
    m.def({.name = "slashes_after_await", .params = {arg("holder")}}, slashes_after_await);
    m.bind("_first", py::none());
    m.define({"handle_of_attribute", "object_of_attribute", "first_in_static", "first_in_module",
              "handle_returned_by_its_owner", "handle_after_its_owner_is_reassigned",
              "handle_pushed_into_a_vector", "handle_in_a_designated_field",
              "optional_handle_returned_by_its_owner", "handles_kept_past_their_loop",
              "handle_read_in_the_next_iteration"});
}

}  // namespace

LOOM_MODULE(_loom_probe_unheld, "tests/native/ext/_loom_probe_unheld/unheld.cpp", body)
