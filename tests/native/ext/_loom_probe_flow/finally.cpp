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

}  // namespace
}  // namespace flow
