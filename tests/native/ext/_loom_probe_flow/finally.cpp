// try / finally: the clean-up runs on every path and the exception goes on.
#include <stdexcept>

#include "loom/loom.hpp"

namespace flow {
namespace py = pybind11;
namespace {

// Calls `body()` (or raises a C++ error when it is None), then `cleanup()` on every path.
py::object finally_call(py::object body, py::object cleanup) {
    return loom::try_finally(
        [&]() -> py::object {
            if (body.is_none()) {
                throw std::invalid_argument("no body");
            }
            return body();
        },
        [&] { cleanup(); });
}
LOOM_DEF("finally_call", finally_call, .params = {loom::arg("body"), loom::arg("cleanup")});

// The same with a body that returns nothing.
void finally_void(py::object body, py::object cleanup) {
    loom::try_finally([&] { body(); }, [&] { cleanup(); });
}
LOOM_DEF("finally_void", finally_void, .params = {loom::arg("body"), loom::arg("cleanup")});

// `try: return body() except BaseException: undo(); raise`
py::object undo_on_failure(py::object body, py::object undo) {
    return loom::on_failure([&] { return body(); }, [&] { undo(); });
}
LOOM_DEF("undo_on_failure", undo_on_failure, .params = {loom::arg("body"), loom::arg("undo")});

// `try: yield value finally: cleanup()`
loom::Gen finally_yield(py::object value, py::object cleanup) {
    co_yield loom::yield_finally(value, [&] { cleanup(); });
}
LOOM_DEF("finally_yield", finally_yield, .params = {loom::arg("value"), loom::arg("cleanup")});

}  // namespace
}  // namespace flow
