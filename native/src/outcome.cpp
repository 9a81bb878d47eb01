// Outcome: the value of a call or an await, or the Exception it raised.
#include "loom/outcome.hpp"

#include "loom/coro.hpp"

namespace loom {

py::object detail::dropped_failure_log() {
    return py::module_::import("logging").attr("getLogger")("loom").attr("debug");
}

Outcome Outcome::caught() {
    // Only instances of Exception become an Outcome. Anything else, such as KeyboardInterrupt or
    // SystemExit, is raised again.
    detail::forget_raise_line();
    py::object error = detail::exception_in_flight();
    if (!PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        detail::raise(std::move(error));
    }
    return Outcome(py::none(), std::move(error));
}

bool Outcome::failed_with(py::handle type) const {
    // A successful Outcome never matches. An error from the isinstance check propagates as a C++
    // exception.
    if (!error_) {
        return false;
    }
    int matches = PyObject_IsInstance(error_.ptr(), type.ptr());
    if (matches < 0) {
        throw py::error_already_set();
    }
    return matches != 0;
}

py::str Outcome::message() const {
    // On success this gives "None".
    return py::str(error_ ? static_cast<const py::object&>(error_) : py::none());
}

void Outcome::reraise() const {
    detail::raise(error_);
}

}  // namespace loom
