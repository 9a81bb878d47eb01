// Test-only module: two coroutines that await once per item of a list, appending each item to
// `seen` first. `over_list` is the shape module code may not write (a range-for over the list:
// its iterator points into the list's item array, which the awaited code may change or free);
// `by_index` is the one it writes, which reads each item as Python's `for x in items` does.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "loom/loom.hpp"

namespace {
namespace py = pybind11;

loom::Coro over_list(loom::Scope, py::object list, py::object step, py::object seen) {
    py::list items = list;
    for (py::handle item : items) {
        seen.attr("append")(item);
        co_await loom::call(step);
    }
    co_return seen;
}

loom::Coro by_index(loom::Scope, py::object list, py::object step, py::object seen) {
    loom::Local<py::list> items = list;
    for (std::size_t i = 0; i < py::len(items); ++i) {
        loom::Local item = items[i];
        seen.attr("append")(item);
        co_await loom::call(step);
    }
    co_return seen;
}

void body(loom::Module& m) {
    using loom::arg;
    std::vector<loom::Param> params = {arg("items"), arg("step"), arg("seen")};
    m.def({.name = "over_list", .params = params}, over_list);
    m.def({.name = "by_index", .params = params}, by_index);
}

}  // namespace

LOOM_MODULE(_loom_probe_loops, "tests/native/ext/_loom_probe_loops/loops.cpp", body)
