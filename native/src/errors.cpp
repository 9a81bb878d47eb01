// raise / raise from / the exception being handled, with Python's semantics.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "loom/errors.hpp"

#include "cpython_private.h"

#include <utility>

namespace loom {
namespace {

// An exception instance for `raise exc`: classes are called with no arguments.
py::object instantiate(py::handle exc, const char* not_an_exception) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyObject* made = PyObject_CallNoArgs(exc.ptr());
        if (!made) {
            throw py::error_already_set();
        }
        if (!PyExceptionInstance_Check(made)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         exc.ptr(), Py_TYPE(made));
            Py_DECREF(made);
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(made);
    }
    if (PyExceptionInstance_Check(exc.ptr())) {
        return py::reinterpret_borrow<py::object>(exc);
    }
    PyErr_SetString(PyExc_TypeError, not_an_exception);
    throw py::error_already_set();
}

// Where the last loom::raise on this thread raised, and what (compared by identity only: no
// reference is kept, so nothing stays alive out of the garbage collector's sight).
struct RaiseSite {
    const void* exception = nullptr;
    unsigned line = 0;
};
thread_local RaiseSite last_raise;

[[noreturn]] void raise_instance(const py::object& exc, std::source_location where) {
    // PyErr_SetObject chains the exception being handled as __context__, as `raise` does.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    last_raise = {exc.ptr(), static_cast<unsigned>(where.line())};
    throw py::error_already_set();
}

}  // namespace

namespace detail {
unsigned take_raise_line(PyObject* exc) noexcept {
    RaiseSite site = std::exchange(last_raise, {});
    return site.exception == exc ? site.line : 0;
}
void forget_raise_line() noexcept {
    last_raise = {};
}
}  // namespace detail

void raise(py::handle exc, std::source_location where) {
    raise_instance(instantiate(exc, "exceptions must derive from BaseException"), where);
}

void raise_from(py::handle exc, py::handle cause, std::source_location where) {
    py::object instance = instantiate(exc, "exceptions must derive from BaseException");
    if (!cause || cause.is_none()) {
        PyException_SetCause(instance.ptr(), nullptr);
    } else {
        py::object reason = instantiate(cause, "exception causes must derive from BaseException");
        // Steals the cause and sets __suppress_context__.
        PyException_SetCause(instance.ptr(), reason.release().ptr());
    }
    raise_instance(instance, where);
}

void raise_from_none(py::handle exc, std::source_location where) {
    raise_from(exc, py::none(), where);
}

// Saves the thread's own slot (not the topmost handled exception found further down the
// stack), so the exit puts back exactly what was there.
Handling::Handling(py::handle exception) : previous_(Py_XNewRef(loom_own_handled_exception())) {
    PyErr_SetHandledException(exception.ptr());
}

Handling::Handling(const py::error_already_set& err) : Handling(err.value()) {}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace loom
